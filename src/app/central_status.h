#pragma once

class QDialog;
class QLabel;

namespace qv {

class CentralSync;

// The hall server's state for the operator: a short status pane that follows the link (shown
// only while the link is on), and a line in the system information dialog.
void followCentralStatus(QLabel* pane, CentralSync* sync);
void addCentralLine(QDialog& dialog, const CentralSync* sync);

} // namespace qv
