#pragma once

#include "station_links.h"
#include "station_state.h"

namespace qv {

// What the station is doing besides waiting for the next card, and the one rule of what that
// means: which ticks pause, and when the station is busy. The window's timers, the ticks, the
// hall link (a roster waits while busy) and the process (the help runtime starts only when not
// busy) all ask this rule.
struct StationActivity {
    bool cardRead = false;       // a card lies read on the reader
    bool attemptRunning = false; // a verification attempt runs
    bool recordsPageShown = false;
    bool infoDialogOpen = false;
    bool reviewDialogOpen = false;
    bool serviceQuery = false;    // the operator waits for the service's answer
    bool exchangeRunning = false; // an export or import holds the records page

    static StationActivity of(const AttemptState& attempt, const WindowFlags& windows,
                              const OutsideWork* outside = nullptr) {
        return {attempt.CardRead,
                attempt.Comparing,
                windows.recordsPageShown,
                windows.InfoDialogOpen,
                windows.reviewDialogOpen,
                outside && outside->serviceQueryRunning(),
                outside && outside->exchangeRunning()};
    }

    // The next card waits while the operator decides about the last one.
    bool cardTicksPaused() const {
        return recordsPageShown || infoDialogOpen || reviewDialogOpen || serviceQuery;
    }
    bool frameTicksPaused() const { return recordsPageShown || serviceQuery; }
    bool busy() const { return cardRead || attemptRunning || cardTicksPaused() || exchangeRunning; }
};

} // namespace qv
