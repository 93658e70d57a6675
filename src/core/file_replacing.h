#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// Writes `data` to a new file beside `path`, then renames it over `path`, so a reader sees the
// old file or the new one, never a half. Missing folders are created. `executable` adds the run
// bits. Throws qv::StationError with a text for the operator; nothing is left behind then.
void writeFileReplacing(const QString& path, const QByteArray& data, bool executable = false);

} // namespace qv
