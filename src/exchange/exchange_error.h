#pragma once

#include "core/errors.h"

namespace qv {

// A workbook that cannot be read or written, with a reason the operator can read.
class ExchangeError : public StationError {
public:
    using StationError::StationError;
};

} // namespace qv
