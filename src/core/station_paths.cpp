#include "station_paths.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace qv {

StationPaths StationPaths::fromApplication() {
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    return {exe.absolutePath(), exe.completeBaseName(), QDir::currentPath()};
}

} // namespace qv
