#include "central_settings.h"

#include "core/key_file.h"
#include "settings/ini_file.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCentral)

namespace qv {

CentralKey CentralKey::read(const QString& path) {
    const KeyFile file = KeyFile::read(path, QStringLiteral("未连接中心库"), lcCentral);
    return {file.key, file.refusal};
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
            paths.inConfig(paths.programName + QLatin1StringView(CentralKey::kFileSuffix)));
    return s;
}

} // namespace qv
