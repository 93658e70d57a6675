#pragma once

#include "station/attempt.h"
#include "station/station_state.h"

namespace qv::test {

// Every part of the station's state in one object, for a test that drives a tick on its own and
// so owns all the parts the tick is given. The attempt runs on a steady clock the test sets.
struct StationParts : DeviceState, WindowFlags, ServiceData {
    qint64 steadyMs = 0;
    Attempt attempt{[this] { return steadyMs; }};
    const AttemptState& view() const { return attempt.view(); }
    // A card read and taken by the engine: the attempt runs.
    void startAttempt(const TIdCardRec& card = {}) {
        attempt.cardLaidDown();
        attempt.cardRead(card);
        attempt.startComparing();
    }
    // Card ticks with the card still on the reader.
    void cardTicks(int n) {
        for (int i = 0; i < n; ++i) {
            attempt.cardStillThere();
            attempt.cardTickDone();
        }
    }
};

} // namespace qv::test
