#pragma once

#include "core/errors.h"
#include "station_settings.h"

#include <QString>

namespace qv {

// A field that should hold a whole number and does not.
class NotANumberError : public StationError {
public:
    using StationError::StationError;
};

// The pass threshold as the operator sees and sets it: whole percent, never below 50.
int thresholdPercent(const StationSettings& settings);
// The similarity field's number, raised to 50; NotANumberError when there is none.
int similarityPercent(const QString& fieldText);
// Takes over a saved threshold (percent) and recording mode (append, else fill-in).
void saveThresholdAndMode(StationSettings& settings, int percent, bool append);

} // namespace qv
