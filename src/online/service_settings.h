#pragma once

#include "core/station_paths.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>

namespace qv {

class IniFile;

// Where the service is and how to talk to it: section SERVICE of the settings file.
//   URL      base address, default http://127.0.0.1:8765; the query path is appended
//   KEY      the component key text shared with the service (never logged or shown)
//   TIMEOUT  seconds a query may take, connection and answer together, default 10
//   UPDATE_PUBKEY  the update maker's Ed25519 public key (32 bytes, Base64) that every update
//            archive's signed manifest must verify against; no default: without it every update
//            is refused
// The key may also come from QUORVANT_SERVICE_KEY, else from "<program>.servicekey" beside the
// program; both win over the settings file. A key file others may read is refused (keyRefusal),
// as the records key file is: the station then does not talk to the service in that run.
struct ServiceSettings {
    static constexpr const char* kDefaultUrl = "http://127.0.0.1:8765";
    static constexpr const char* kDefaultKey = "Qv7-k3y";
    static constexpr const char* kQueryPath = "/api/zelt/idcard/query.php";
    static constexpr const char* kKeyVariable = "QUORVANT_SERVICE_KEY";
    static constexpr const char* kKeyFileSuffix = ".servicekey";
    static constexpr int kDefaultTimeoutSeconds = 10;

    QUrl baseUrl{QString::fromLatin1(kDefaultUrl)};
    QByteArray componentKey; // the 16 AES key bytes
    QString keySource;       // safe to log: "built-in", "environment", "key file", "settings"
    QString keyRefusal;      // the operator's text when the key file is refused; no key then
    std::chrono::milliseconds timeout{kDefaultTimeoutSeconds * 1000};
    QString updatePublicKey; // empty: none configured

    static ServiceSettings load(IniFile& ini, const StationPaths& paths);
    QUrl queryUrl() const;
};

} // namespace qv
