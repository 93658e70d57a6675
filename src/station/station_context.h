#pragma once

#include "core/clock.h"
#include "core/prompter.h"
#include "core/station_paths.h"
#include "settings/station_settings.h"
#include "station_state.h"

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
