/*
 * Reads the CENTRAL section of the settings file into CentralSettings, loads the key file beside
 * it only when a URL is set, and lets refusal() give the reason the link must stay off.
 */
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

// The key file's refusal is checked before the missing station name, which is the same order
// statusText uses to tell the two apart.
QString CentralSettings::refusal() const {
    if (!key.refusal.isEmpty())
        return key.refusal;
    // Two stations cloned from one image would otherwise share a default name.
    if (enabled() && station.isEmpty())
        return QStringLiteral("未连接中心库：设置文件的 [CENTRAL] 中设置了 URL 却没有 STATION。"
                              "请为本站填写中心库登记的站名（STATION=站名），每台核验站各不相同。");
    return {};
}

CentralSettings CentralSettings::load(IniFile& ini, const StationPaths& paths) {
    const QString section = QString::fromLatin1(kSection);
    CentralSettings s;
    s.url = ini.value(section, QStringLiteral("URL")).value_or(QString()).trimmed();
    s.station = ini.value(section, QStringLiteral("STATION")).value_or(QString()).trimmed();
    const QString photos =
        ini.value(section, QStringLiteral("PHOTOS")).value_or(QString()).trimmed();
    // Only the exact text "0" turns photos off. An absent or empty entry, or any other value,
    // leaves them on.
    s.photos = photos != QStringLiteral("0");
    if (s.enabled())
        s.key = CentralKey::read(
            paths.inConfig(paths.programName + QLatin1StringView(CentralKey::kFileSuffix)));
    return s;
}

} // namespace qv
