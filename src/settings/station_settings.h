#pragma once

#include <cstdint>

namespace qv {

// The operator settings, read by the whole station.
struct StationSettings {
    int32_t Mode = 0;     // 0 append, 1 fill-in (2 is accepted and treated as fill-in)
    float Sense = 0.82f;  // pass threshold, 0.50 to 0.99
    bool Sound = true;    // voice prompts on
    bool liveness = true; // the head-turn check after the first match
    bool review = true;   // "人工核验" offered after a refusal

    bool fillIn() const { return Mode != 0; }
};

} // namespace qv
