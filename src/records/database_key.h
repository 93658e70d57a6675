#pragma once

#include "core/station_paths.h"

#include <QByteArray>
#include <QString>
#include <utility>

namespace qv {

// The records file's passphrase: a setting with a built-in default. QUORVANT_DB_KEY overrides it;
// otherwise a key file "<program>.dbkey" beside the settings file. A key file that others may read,
// that belongs to another user or holds no key makes the key unusable (refusal() says why and how
// to fix it): an operator who set a key never ends up with the built-in one. The key itself is
// never logged, shown or written to the settings file.
class DatabaseKey {
public:
    static constexpr const char* kEnvironmentVariable = "QUORVANT_DB_KEY";
    static constexpr const char* kFileSuffix = ".dbkey";

    static DatabaseKey resolve(const StationPaths& paths);
    static DatabaseKey builtIn();

    const QByteArray& bytes() const { return bytes_; }
    // Where the key came from, safe to log: "built-in", "environment" or "key file".
    QString source() const { return source_; }
    // Empty when the key may be used; otherwise the operator's text naming the file and the fix.
    const QString& refusal() const { return refusal_; }

private:
    DatabaseKey(QByteArray bytes, QString source, QString refusal = {})
        : bytes_(std::move(bytes)), source_(std::move(source)), refusal_(std::move(refusal)) {}

    QByteArray bytes_;
    QString source_;
    QString refusal_;
};

} // namespace qv
