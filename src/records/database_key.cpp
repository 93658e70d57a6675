/*
 * Chooses the records file's key: a non-empty environment variable first, then the key file beside
 * the settings, and the built-in key only when that file is absent.
 */
#include "database_key.h"

#include "core/key_file.h"
#include "core/logging.h"

namespace qv {

DatabaseKey DatabaseKey::builtIn() {
    return DatabaseKey(QByteArrayLiteral("dbkey-zorvu"), QStringLiteral("built-in"));
}

DatabaseKey DatabaseKey::resolve(const StationPaths& paths) {
    const QByteArray env = qgetenv(kEnvironmentVariable);
    if (!env.isEmpty())
        return DatabaseKey(env, QStringLiteral("environment"));

    const KeyFile file =
        KeyFile::read(paths.inConfig(paths.programName + QLatin1StringView(kFileSuffix)),
                      QStringLiteral("系统无法启动"), lcRecords);
    switch (file.state) {
    case KeyFile::State::Absent:
        return builtIn();
    case KeyFile::State::Usable:
        return DatabaseKey(file.key, QStringLiteral("key file"));
    case KeyFile::State::Refused:
        break;
    }
    // A refused file gives an empty key carrying its refusal text, never the built-in key.
    return DatabaseKey({}, QStringLiteral("key file"), file.refusal);
}

} // namespace qv
