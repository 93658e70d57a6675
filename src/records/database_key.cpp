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
    if (!info.exists() && !info.isSymLink())
        return builtIn();

    const QString keyFile = QStringLiteral("key file");
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                             QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!info.isFile() || info.ownerId() != ::geteuid()) {
        qCWarning(lcRecords).noquote() << "key file refused, it belongs to another user:" << file;
        return DatabaseKey({}, keyFile,
                           QStringLiteral("密钥文件 %1 不属于当前用户，系统无法启动！\n请由当前用户"
                                          "重新建立该文件并执行 chmod 600 %1")
                               .arg(file));
    }
    if (info.permissions() & kOthers) {
        qCWarning(lcRecords).noquote() << "key file refused, others may read it:" << file;
        return DatabaseKey({}, keyFile,
                           QStringLiteral("密钥文件 %1 可被其他用户读取，系统无法启动！\n请执行 "
                                          "chmod 600 %1 后重新启动。")
                               .arg(file));
    }
    QFile f(file);
    QByteArray key;
    if (f.open(QIODevice::ReadOnly))
        key = f.readLine().trimmed();
    if (key.isEmpty()) {
        qCWarning(lcRecords).noquote() << "key file refused, no key in it:" << file;
        return DatabaseKey(
            {}, keyFile,
            QStringLiteral("密钥文件 %1 无法读取或第一行为空，系统无法启动！").arg(file));
    }
    return DatabaseKey(key, keyFile);
}
} // namespace qv
