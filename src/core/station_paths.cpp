#include "station_paths.h"

#include "device_files.h"
#include "errors.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace qv {

namespace {

QString dataDirArgument(const QStringList& arguments) {
    const QString name = QLatin1String(kDataDirSwitch);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == name && i + 1 < arguments.size())
            return arguments[i + 1];
        if (arguments[i].startsWith(name + QLatin1Char('=')))
            return arguments[i].mid(name.size() + 1);
    }
    return {};
}

// A link in the working folder to a packaged file, unless the folder holds a file of that name.
void linkPackaged(const StationPaths& paths, const QString& name) {
    const QString target = paths.inProgram(name);
    const QFileInfo here(paths.inWorking(name));
    if (here.exists() || !QFileInfo::exists(target))
        return;
    if (here.isSymLink()) // dangling: the package that owned its target is gone or moved
        QFile::remove(here.filePath());
    if (!QFile::link(target, here.filePath()))
        throw StationError(
            QStringLiteral("无法在工作文件夹 %1 中建立 %2").arg(paths.workingDir, name));
}

} // namespace

StationPaths StationPaths::forProgram(const QString& executable, const QStringList& arguments) {
    const QFileInfo exe(executable);
    StationPaths paths{exe.absolutePath(), exe.completeBaseName(), QDir::currentPath(), false};
    paths.installed = QFileInfo::exists(paths.inProgram(QLatin1String(kInstalledMarker)));
    QString chosen = dataDirArgument(arguments);
    if (chosen.isEmpty())
        chosen = qEnvironmentVariable(kDataDirVariable);
    if (chosen.isEmpty() && paths.installed)
        chosen = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                     .filePath(QStringLiteral("quorvant"));
    if (!chosen.isEmpty())
        paths.workingDir = QDir::cleanPath(QDir::current().absoluteFilePath(chosen));
    return paths;
}

StationPaths StationPaths::fromApplication() {
    return forProgram(QCoreApplication::applicationFilePath(), QCoreApplication::arguments());
}

StationPaths StationPaths::forStationTool() {
    return forProgram(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("quorvant")), {});
}

void prepareWorkingFolder(const StationPaths& paths) {
    const QString dir = paths.workingDir;
    if (!QFileInfo(dir).isDir()) {
        // The operator's records and keys: nobody else's to list.
        if (!QDir().mkpath(dir) ||
            !QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ExeOwner))
            throw StationError(QStringLiteral("无法建立工作文件夹 %1").arg(dir));
    }
    if (!QDir::setCurrent(dir))
        throw StationError(QStringLiteral("无法进入工作文件夹 %1").arg(dir));
    if (!paths.installed)
        return;
    for (const char* name : kEngineFiles)
        linkPackaged(paths, QString::fromLatin1(name));
    linkPackaged(paths, QString::fromLatin1(kHelpDocument));
}

} // namespace qv
