#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace qv::hall {

// How quorvant-hall starts: from a settings file (--config) and switches, a switch winning over
// the file.
struct HallSettings {
    QString url; // the hall server, as the program's own login role
    QString listen = QStringLiteral("127.0.0.1");
    int port = 8780;
    QString certFile, keyFile; // both given: HTTPS
    int idleMinutes = 30;      // a session without activity ends after this
    int maxFailures = 5;       // failed sign-ins per address within 15 minutes
    QString trustedProxy;      // this address's X-Forwarded-For names the client
    bool secureCookie = false; // Secure cookies under plain HTTP (behind TLS proxy)

    bool https() const { return !certFile.isEmpty(); }
};

struct ParsedSettings {
    std::optional<HallSettings> settings; // none: error says why, or help was asked for
    QString error;
    QString help;
};

ParsedSettings parseHallSettings(const QStringList& arguments);

} // namespace qv::hall
