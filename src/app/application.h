#pragma once

class QCoreApplication;

namespace qv {

// What the process sets up before its first window: the program name, Qt's own Chinese texts
// (standard buttons, file dialogs) and the font policy. No application display name: Qt would
// append it to every window title and box caption, and the station's captions are exact.
void setUpApplication(QCoreApplication& app);

// Loads Qt's Chinese translation of its own texts; false when it is not installed.
bool loadQtTranslation(QCoreApplication& app);

} // namespace qv
