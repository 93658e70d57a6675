#pragma once

#include "core/clock.h"
#include "core/prompter.h"
#include "core/station_paths.h"
#include "settings/station_settings.h"

namespace qv {

// What every part of the running station shares: the injected services (prompts, clock,
// folders) and the settings. The run-time state lives with its owners (station_state.h).
struct StationContext {
    Prompter& prompter;
    const Clock& clock;
    StationPaths paths;

    StationSettings settings;
};

} // namespace qv
