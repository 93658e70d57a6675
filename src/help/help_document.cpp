#include "help_document.h"

#include "core/errors.h"

#include <QDir>
#include <QUrl>

namespace qv {

QString PathToFileUrl(const QString& path) {
    // A relative path would resolve against whatever folder the browser happens to use.
    if (path.isEmpty() || QDir::isRelativePath(path))
        throw StationError(QStringLiteral("无法转换帮助文件路径：") + path);
    return QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded);
}

QString helpDocumentPath(const QString& programDir) {
    return QDir(programDir).filePath(QString::fromLatin1(kHelpFileName));
}

} // namespace qv
