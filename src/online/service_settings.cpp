#include "service_settings.h"

#include "service_wire.h"
#include "settings/ini_file.h"

#include "core/key_file.h"
#include "core/logging.h"

namespace qv {

ServiceSettings ServiceSettings::load(IniFile& ini, const StationPaths& paths) {
    ServiceSettings s;
    const QString url =
        ini.value(QStringLiteral("SERVICE"), QStringLiteral("URL")).value_or(QString()).trimmed();
    if (!url.isEmpty()) {
        const QUrl parsed(url, QUrl::StrictMode);
        if (parsed.isValid() &&
            (parsed.scheme() == QLatin1String("http") ||
             parsed.scheme() == QLatin1String("https")) &&
            !parsed.host().isEmpty())
            s.baseUrl = parsed;
        else
            qCWarning(lcOnline).noquote()
                << "SERVICE/URL is no http or https address, using" << kDefaultUrl;
    }

    const QString timeout = ini.value(QStringLiteral("SERVICE"), QStringLiteral("TIMEOUT"))
                                .value_or(QString())
                                .trimmed();
    bool ok = false;
    const double seconds = timeout.toDouble(&ok);
    if (ok && seconds > 0 && seconds <= 600)
        s.timeout = std::chrono::milliseconds(qint64(seconds * 1000));

    const QString updateKey = ini.value(QStringLiteral("SERVICE"), QStringLiteral("UPDATE_PUBKEY"))
                                  .value_or(QString())
                                  .trimmed();
    if (!updateKey.isEmpty()) {
        // A malformed key is kept: no archive verifies against it.
        s.updatePublicKey = updateKey;
        const auto raw = QByteArray::fromBase64Encoding(updateKey.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        if (!raw || (*raw).size() != 32)
            qCWarning(lcOnline).noquote()
                << "SERVICE/UPDATE_PUBKEY is no Base64 Ed25519 key, no update will verify";
    }

    QString key = qEnvironmentVariable(kKeyVariable);
    s.keySource = QStringLiteral("environment");
    if (key.isEmpty()) {
        const KeyFile file =
            KeyFile::read(paths.inConfig(paths.programName + QLatin1String(kKeyFileSuffix)),
                          QStringLiteral("本次运行不连接服务"), lcOnline);
        s.keySource = QStringLiteral("key file");
        if (file.state == KeyFile::State::Refused) {
            s.keyRefusal = file.refusal;
            return s; // no key at all: neither the settings' nor the built-in one
        }
        key = QString::fromUtf8(file.key);
    }
    if (key.isEmpty()) {
        key = ini.value(QStringLiteral("SERVICE"), QStringLiteral("KEY")).value_or(QString());
        s.keySource = QStringLiteral("settings");
    }
    if (key.isEmpty()) {
        key = QString::fromLatin1(kDefaultKey);
        s.keySource = QStringLiteral("built-in");
    }
    s.componentKey = componentKeyBytes(key);
    return s;
}

QUrl ServiceSettings::queryUrl() const {
    QUrl url = baseUrl;
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QLatin1String(kQueryPath));
    return url;
}

} // namespace qv
