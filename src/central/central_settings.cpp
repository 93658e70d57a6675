#include "central_settings.h"

#include "settings/ini_file.h"

#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace qv {

CentralKey CentralKey::read(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return {};
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                             QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!info.isFile() || info.ownerId() != ::geteuid())
        return {{},
                QStringLiteral("中心库密钥文件 %1 不属于当前用户，未连接中心库。\n请由当前用户"
                               "重新建立该文件并执行 chmod 600 %1")
                    .arg(path)};
    if (info.permissions() & kOthers)
        return {{},
                QStringLiteral("中心库密钥文件 %1 可被其他用户读取，未连接中心库。\n请执行 "
                               "chmod 600 %1 后重新启动。")
                    .arg(path)};
    QFile f(path);
    QByteArray password;
    if (f.open(QIODevice::ReadOnly))
        password = f.readLine().trimmed();
    if (password.isEmpty())
        return {{},
                QStringLiteral("中心库密钥文件 %1 无法读取或第一行为空，未连接中心库。").arg(path)};
    return {password, {}};
}

CentralSettings CentralSettings::load(IniFile& ini, const StationPaths& paths,
                                      const QString& machineId) {
    const QString section = QString::fromLatin1(kSection);
    CentralSettings s;
    s.url = ini.value(section, QStringLiteral("URL")).value_or(QString()).trimmed();
    s.station = ini.value(section, QStringLiteral("STATION")).value_or(QString()).trimmed();
    if (s.station.isEmpty())
        s.station = machineId;
    const QString photos =
        ini.value(section, QStringLiteral("PHOTOS")).value_or(QString()).trimmed();
    s.photos = photos != QStringLiteral("0");
    if (s.enabled())
        s.key = CentralKey::read(
            paths.inProgram(paths.programName + QLatin1StringView(CentralKey::kFileSuffix)));
    return s;
}

} // namespace qv
