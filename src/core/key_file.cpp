#include "key_file.h"

#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace qv {

KeyFile KeyFile::read(const QString& path, const QString& consequence,
                      const QLoggingCategory& (*category)()) {
    KeyFile result;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return result;

    result.state = State::Refused;
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                             QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!info.isFile() || info.ownerId() != ::geteuid()) {
        qCWarning(category).noquote() << "key file refused, it belongs to another user:" << path;
        result.refusal = QStringLiteral("密钥文件 %1 不属于当前用户，%2！\n请由当前用户重新建立"
                                        "该文件并执行 chmod 600 %1")
                             .arg(path, consequence);
        return result;
    }
    if (info.permissions() & kOthers) {
        qCWarning(category).noquote() << "key file refused, others may read it:" << path;
        result.refusal = QStringLiteral("密钥文件 %1 可被其他用户读取，%2！\n请执行 chmod 600 %1 "
                                        "后重新启动。")
                             .arg(path, consequence);
        return result;
    }
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        result.key = f.readLine().trimmed();
    if (result.key.isEmpty()) {
        qCWarning(category).noquote() << "key file refused, no key in it:" << path;
        result.refusal = QStringLiteral("密钥文件 %1 无法读取或第一行为空，%2！\n请在该文件第一行"
                                        "写入密钥后重新启动。")
                             .arg(path, consequence);
        return result;
    }
    result.state = State::Usable;
    return result;
}

} // namespace qv
