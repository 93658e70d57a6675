#pragma once

#include <QFont>
#include <QStringList>

namespace qv {

// The families the station's screens were drawn with. Neither exists on a Linux desktop, where
// fontconfig would answer with a wide Latin face and every Chinese caption would be cut off.
inline constexpr const char* kUiFamily = "Segoe UI";
inline constexpr const char* kSongFamily = "宋体";

// The CJK families that stand in for them, closest metrics first (proportional Latin about as
// wide as the designed face's, ideographs one em wide); tools/debian-packages.txt installs the
// first.
QStringList cjkFamilies();

// Maps the designed families onto cjkFamilies() for every font of the process and makes the
// station's face the application font (message boxes, file dialogs). Call once, after the
// application object exists.
void installFontPolicy();

// The station's face at a pixel size; holds the whole family list, so it renders the same
// whether or not installFontPolicy() ran.
QFont stationFont(int pixels);

} // namespace qv
