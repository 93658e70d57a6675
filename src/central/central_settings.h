#pragma once

#include "core/station_paths.h"

#include <QByteArray>
#include <QString>

namespace qv {

class IniFile;

// The password of the central server from "<program>.centralkey" beside the settings file, under
// the policy of every key file (core/key_file.h): a file that fails it is refused (refusal says why
// and how to fix it), never half-used.
struct CentralKey {
    static constexpr const char* kFileSuffix = ".centralkey";
    QByteArray password; // empty: libpq's own sources (password file, PGPASSFILE)
    QString refusal;

    static CentralKey read(const QString& path);
};

// Section CENTRAL of the settings file. An empty URL leaves the station on its own, exactly as
// without a hall server.
struct CentralSettings {
    static constexpr const char* kSection = "CENTRAL";

    QString url;     // libpq connection URI or key=value text
    QString station; // the name the hall knows this station by; required with a URL
    bool photos = true;
    CentralKey key;

    bool enabled() const { return !url.trimmed().isEmpty(); }
    // Why the link stays off although a URL is set (the key file, a missing station name);
    // empty when it may start.
    QString refusal() const;
    // Nothing is written back; the key file is read only when a URL is set.
    static CentralSettings load(IniFile& ini, const StationPaths& paths);
};

} // namespace qv
