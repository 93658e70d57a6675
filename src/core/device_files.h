#pragma once

#include <array>

namespace qv {

// The face engine's companion files, in the order of the first `libs` rows. They lie in the
// working folder and are loaded by the engine library when it initialises.
inline constexpr std::array<const char*, 3> kEngineFiles = {
    "libquorvant_detect.so",
    "libquorvant_landmark.so",
    "libquorvant_feature.so",
};
inline constexpr const char* kEngineLibrary = "libquorvant.so";
inline constexpr const char* kReaderLibrary = "libsdtapi.so";

} // namespace qv
