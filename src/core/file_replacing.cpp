#include "file_replacing.h"

#include "errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace qv {

void writeFileReplacing(const QString& path, const QByteArray& data, bool executable) {
    const QFileInfo info(path);
    auto failure = [&path](const QString& why) {
        return StationError(QStringLiteral("无法写入文件 %1：%2").arg(path, why));
    };
    if (!QDir().mkpath(info.absolutePath()))
        throw failure(QStringLiteral("无法创建文件夹"));
    QSaveFile file(path);
    // Written data goes to a file beside the target until commit() renames it over the target.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly))
        throw failure(file.errorString());
    if (file.write(data) != data.size())
        throw failure(file.errorString());
    if (executable) {
        auto perms = file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser;
        if (perms & QFileDevice::ReadGroup)
            perms |= QFileDevice::ExeGroup;
        if (perms & QFileDevice::ReadOther)
            perms |= QFileDevice::ExeOther;
        if (!file.setPermissions(perms))
            throw failure(file.errorString());
    }
    if (!file.commit())
        throw failure(file.errorString());
}

} // namespace qv
