#pragma once

#include "core/station_paths.h"

#include <QByteArray>
#include <QString>
#include <utility>

namespace qv {

// The records file's passphrase: a setting with a built-in default. QUORVANT_DB_KEY overrides it;
// otherwise a key file "<program>.dbkey" beside the program, used only when no one but its owner
// may read it. The key itself is never logged, shown or written to the settings file.
class DatabaseKey {
public:
    static constexpr const char* kEnvironmentVariable = "QUORVANT_DB_KEY";
    static constexpr const char* kFileSuffix = ".dbkey";

    static DatabaseKey resolve(const StationPaths& paths);
    static DatabaseKey builtIn();

    const QByteArray& bytes() const { return bytes_; }
    // Where the key came from, safe to log: "built-in", "environment" or "key file".
    QString source() const { return source_; }

private:
    DatabaseKey(QByteArray bytes, QString source)
        : bytes_(std::move(bytes)), source_(std::move(source)) {}

    QByteArray bytes_;
    QString source_;
};

} // namespace qv
