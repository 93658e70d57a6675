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
inline constexpr const char* kHelpDocument = "help.pdf";
// Left by the reader library in its photo folder; the station reads and deletes it.
inline constexpr const char* kCardPhotoFile = "photo.bmp";

// In the program folder of an installed station: the package manager owns the folder, so the
// station keeps its settings and data in the working folder and the reader library leaves the
// card photo there (the reader shares this name, hence no Qt here).
inline constexpr const char* kInstalledMarker = "quorvant.installed";

} // namespace qv
