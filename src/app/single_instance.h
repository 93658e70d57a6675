#pragma once

#include <QString>

namespace qv {

// A named exclusive lock that the system drops when the holding process dies (flock on a file in
// the user's runtime folder), so a crashed station never blocks the next start.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const QString& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    bool tryLock(); // false when another process (or another lock object) holds it
    static QString lockFolder();

private:
    QString path_;
    int fd_ = -1;
};

} // namespace qv
