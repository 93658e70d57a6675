#include "machine_id.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSysInfo>

namespace qv {

QString MachineId(const QStringList& sources) {
    QByteArray identity;
    for (const QString& path : sources) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            identity = f.readAll().trimmed();
            if (!identity.isEmpty())
                break;
        }
    }
    // Without a machine id the host name is the most stable thing left.
    if (identity.isEmpty())
        identity = "host:" + QSysInfo::machineHostName().toUtf8();
    const QByteArray digest =
        QCryptographicHash::hash("quorvant-station-id:" + identity, QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.left(16).toHex()).toUpper();
}

} // namespace qv
