#pragma once

#include "clock.h"
#include "prompter.h"
#include "settings/station_settings.h"
#include "station/station_state.h"
#include "station_paths.h"

namespace qv {

// What every part of the running station shares: the injected services (prompts, clock,
// folders) and the state the main window owns from start-up to shutdown.
struct StationContext {
    Prompter& prompter;
    const Clock& clock;
    StationPaths paths;

    StationState state;
    StationSettings settings;
};

} // namespace qv
