#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// A folder only this user can enter: made with mode 0700, or already there as such.
bool isPrivateFolder(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    ::mkdir(p.constData(), 0700);
    struct stat st {};
    return ::lstat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

} // namespace

QString SingleInstanceLock::lockFolder() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists())
        return runtime;
    // The shared temporary folder would let another user's lock (or a file planted there)
    // pass for a running copy of ours: a folder of this user's own instead.
    QString own =
        QDir(QDir::tempPath()).filePath(QStringLiteral("quorvant-") + QString::number(::geteuid()));
    if (isPrivateFolder(own))
        return own;
    return QDir::homePath();
}

SingleInstanceLock::SingleInstanceLock(const QString& name)
    : SingleInstanceLock(name, lockFolder()) {}

SingleInstanceLock::SingleInstanceLock(const QString& name, const QString& folder)
    : path_(QDir(folder).filePath(name + ".lock")) {}

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0)
        ::close(fd_); // releases the lock; the file stays, harmless
}

bool SingleInstanceLock::tryLock() {
    if (fd_ >= 0)
        return true;
    const QByteArray p = QFile::encodeName(path_);
    heldElsewhere_ = false;
    // Readable by others, so that another user's copy can find the holder; flock needs no
    // write access.
    int fd = ::open(p.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        heldElsewhere_ = errno == EWOULDBLOCK;
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

} // namespace qv
