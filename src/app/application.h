#pragma once

#include <QSize>

class QCoreApplication;

namespace qv {

// What the process sets up before its first window: the program name, Qt's own Chinese texts
// (standard buttons, file dialogs) and the font policy. No application display name: Qt would
// append it to every window title and box caption, and the station's captions are exact.
void setUpApplication(QCoreApplication& app);

// The main window's own size in its own pixels, and what a window manager adds around it (a
// title bar and borders; the largest common one, so that the frame fits too).
inline constexpr QSize kMainWindowSize{1200, 780};
inline constexpr QSize kWindowFrameAllowance{8, 44};

// How far the whole station must shrink to fit a screen's available area: 1 on a screen large
// enough, else the largest factor (in hundredths, rounded down) at which the window with its
// frame fits.
double screenFitFactor(QSize available);

// Before the application object exists: looks at the primary screen and, when it is too small
// for the main window, has Qt scale every window of the process by screenFitFactor(), so the
// layout keeps its own units. A scale the user set (QT_SCALE_FACTOR) stands. True when it set
// one, to be taken back once the application object has read it.
bool scaleToScreen(int argc, char** argv);

// Loads Qt's Chinese translation of its own texts; false when it is not installed.
bool loadQtTranslation(QCoreApplication& app);

} // namespace qv
