#pragma once

class QDialog;
class QWidget;

namespace qv {

class CentralSync;
class Prompter;

// The hall server's state for the operator, only while the link is on: a short text in the
// bottom right corner of area (over the video, so no pane of the window moves), and a line in
// the system information dialog.
void followCentralStatus(QWidget* area, CentralSync* sync, Prompter& prompter);
void addCentralLine(QDialog& dialog, const CentralSync* sync);

} // namespace qv
