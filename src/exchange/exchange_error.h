#pragma once

#include "core/errors.h"

namespace qv {

// A workbook that cannot be read or written, with a reason the operator can read.
class ExchangeError : public StationError {
public:
    using StationError::StationError;
};

// Work given up because its caller asked it to stop; nothing was changed.
class ExchangeStopped : public ExchangeError {
public:
    ExchangeStopped() : ExchangeError(QStringLiteral("操作已中止，未作任何改动。")) {}
};

} // namespace qv
