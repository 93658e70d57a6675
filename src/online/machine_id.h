#pragma once

#include <QString>
#include <QStringList>

namespace qv {

// The station's machine identifier: 32 upper-case hexadecimal characters, the same across runs
// and reboots. A salted hash of the system's machine id, so the id itself is not given away.
QString MachineId(const QStringList& sources = {QStringLiteral("/etc/machine-id"),
                                                QStringLiteral("/var/lib/dbus/machine-id")});

} // namespace qv
