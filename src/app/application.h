#pragma once

#include <QSize>

class QCoreApplication;
class QScreen;

namespace qv {

// What the process sets up before its first window: the program name, Qt's own Chinese texts
// (standard buttons, file dialogs) and the font policy. No application display name: Qt would
// append it to every window title and box caption, and the station's captions are exact.
void setUpApplication(QCoreApplication& app);

// The main window's designed size in its own pixels, and what a window manager adds around it
// (title bar and borders; the largest common one, so that the frame fits too).
inline constexpr QSize kMainWindowSize{1200, 780};
inline constexpr QSize kWindowFrameAllowance{8, 44};

// The main window's size on a screen with this available area: the designed size, or as much
// of its height as the area leaves beside the frame, so that title bar and status bar stay on
// the screen.
QSize fittedWindowSize(QSize available);
// The screen's available area; invalid on a platform without a real screen (offscreen).
QSize availableScreenArea(const QScreen* screen);

// Loads Qt's Chinese translation of its own texts; false when it is not installed.
bool loadQtTranslation(QCoreApplication& app);

} // namespace qv
