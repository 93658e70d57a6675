#include "database_key.h"

#include "core/logging.h"

#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace qv {

DatabaseKey DatabaseKey::builtIn() {
    return DatabaseKey(QByteArrayLiteral("dbkey-zorvu"), QStringLiteral("built-in"));
}

DatabaseKey DatabaseKey::resolve(const StationPaths& paths) {
    const QByteArray env = qgetenv(kEnvironmentVariable);
    if (!env.isEmpty())
        return DatabaseKey(env, QStringLiteral("environment"));

    const QString file = paths.inProgram(paths.programName + QLatin1StringView(kFileSuffix));
    const QFileInfo info(file);
    if (info.isFile()) {
        constexpr auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        if ((info.permissions() & others) || info.ownerId() != ::geteuid()) {
            qCWarning(lcRecords).noquote()
                << "key file ignored, it must belong to this user and be private:" << file;
        } else {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray key = f.readLine().trimmed();
                if (!key.isEmpty())
                    return DatabaseKey(key, QStringLiteral("key file"));
            }
        }
    }
    return builtIn();
}

} // namespace qv
