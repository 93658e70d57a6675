#pragma once

#include "station/station_state.h"

namespace qv::test {

// Every part of the station's state in one object, for a test that drives a tick on its own and
// so owns all the parts the tick is given.
struct StationParts : AttemptState, DeviceState, WindowFlags, ServiceData {};

} // namespace qv::test
