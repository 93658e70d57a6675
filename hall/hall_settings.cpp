/*
 * Turns the program's arguments into HallSettings, taking each value from a switch when given,
 * else from the [HALL] group of the --config INI file, else keeping the struct's default. The
 * result carries one outcome: help text, an error, or settings. The first check that fails returns
 * at once, so only one error is ever reported.
 */
#include "hall_settings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QSettings>

namespace qv::hall {

ParsedSettings parseHallSettings(const QStringList& arguments) {
    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral("人证合一 核验系统：考场实时看板（网页）"));
    p.addHelpOption();
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("设置文件"),
                                    QStringLiteral("FILE"));
    const QCommandLineOption url(QStringLiteral("url"),
                                 QStringLiteral("中心库地址（看板自己的登录名）"),
                                 QStringLiteral("URL"));
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("监听地址（默认 127.0.0.1）"),
                                    QStringLiteral("ADDRESS"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("端口（默认 8780）"),
                                  QStringLiteral("PORT"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("TLS 证书（PEM）"),
                                  QStringLiteral("FILE"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("TLS 私钥（PEM）"),
                                 QStringLiteral("FILE"));
    const QCommandLineOption idle(QStringLiteral("idle-minutes"),
                                  QStringLiteral("无操作多少分钟后退出登录（默认 30）"),
                                  QStringLiteral("N"));
    const QCommandLineOption proxy(QStringLiteral("trusted-proxy"),
                                   QStringLiteral("反向代理的地址（取其 X-Forwarded-For）"),
                                   QStringLiteral("ADDRESS"));
    const QCommandLineOption secure(QStringLiteral("secure-cookie"),
                                    QStringLiteral("在 HTTPS 反向代理之后：Cookie 只走 HTTPS"));
    p.addOptions({config, url, listen, port, cert, key, idle, proxy, secure});
    ParsedSettings out;
    // A malformed command line stops here, before the settings file is looked at.
    if (!p.parse(arguments)) {
        out.error = p.errorText();
        return out;
    }
    if (p.isSet(QStringLiteral("help"))) {
        out.help = p.helpText();
        return out;
    }
    HallSettings s;
    // A switch that is set wins even when its value is empty; a key missing from the file, or no
    // file at all, gives an empty string.
    auto value = [&](const QCommandLineOption& option, const QString& fileKey,
                     const std::optional<QSettings>& file) -> QString {
        if (p.isSet(option))
            return p.value(option);
        return file ? file->value(fileKey).toString() : QString();
    };
    std::optional<QSettings> file;
    if (p.isSet(config)) {
        const QString path = p.value(config);
        if (!QFileInfo(path).isReadable()) {
            out.error = QStringLiteral("无法读取设置文件 %1").arg(path);
            return out;
        }
        // Keys are read inside the HALL group, so URL means [HALL] URL in the file.
        file.emplace(path, QSettings::IniFormat);
        file->beginGroup(QStringLiteral("HALL"));
    }
    s.url = value(url, QStringLiteral("URL"), file);
    // An empty listen value keeps the default 127.0.0.1.
    if (const QString v = value(listen, QStringLiteral("LISTEN"), file); !v.isEmpty())
        s.listen = v;
    // Parses an integer in [low, high] into target; an empty value leaves the default and
    // succeeds. PORT=0 or PORT=abc fails and sets error, which names the file key even when the
    // bad value came from the switch.
    auto number = [&](const QCommandLineOption& option, const QString& fileKey, int& target,
                      int low, int high) {
        const QString v = value(option, fileKey, file);
        if (v.isEmpty())
            return true;
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < low || n > high) {
            out.error = QStringLiteral("%1 应为 %2 到 %3 之间的整数：%4")
                            .arg(fileKey)
                            .arg(low)
                            .arg(high)
                            .arg(v);
            return false;
        }
        target = n;
        return true;
    };
    // Range errors come before the URL check, so a bad port is reported over a missing URL; the
    // idle limit runs from 1 to 1440 minutes.
    if (!number(port, QStringLiteral("PORT"), s.port, 1, 65535) ||
        !number(idle, QStringLiteral("IDLE_MINUTES"), s.idleMinutes, 1, 24 * 60))
        return out;
    s.certFile = value(cert, QStringLiteral("CERT"), file);
    s.keyFile = value(key, QStringLiteral("KEY"), file);
    s.trustedProxy = value(proxy, QStringLiteral("TRUSTED_PROXY"), file);
    // The switch turns this on outright; in the file only the exact text 1 does.
    s.secureCookie =
        p.isSet(secure) ||
        (file && file->value(QStringLiteral("SECURE_COOKIE")).toString() == QStringLiteral("1"));
    if (s.url.isEmpty()) {
        out.error = QStringLiteral("未设置中心库地址：--url 或设置文件 [HALL] URL=");
        return out;
    }
    // Only one of certificate and key is an error; neither means plain HTTP.
    if (s.certFile.isEmpty() != s.keyFile.isEmpty()) {
        out.error = QStringLiteral("HTTPS 需要同时给出证书和私钥（--cert 与 --key）");
        return out;
    }
    out.settings = s;
    return out;
}

} // namespace qv::hall
