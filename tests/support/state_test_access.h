#pragma once

#include "station/station.h"

namespace qv {

// Each part of the station's state has one writer. A test of a whole station or window reaches a
// state its fakes cannot bring about only through this class, which those owners name as a
// friend.
struct StateTestAccess {
    static Attempt& attempt(Station& station) { return station.attempt_; }
    static DeviceState& devices(Station& station) { return station.devices_; }
    static ServiceData& serviceData(Station& station) { return station.serviceData_; }
    // A template, so that station-only tests need not see the records page.
    template <class Page> static void setExportRunning(Page& page, bool running) {
        page.exportButtonsLocked_ = running;
    }
};

} // namespace qv
