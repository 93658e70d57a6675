#pragma once

#include <QString>

namespace qv {

// A named exclusive lock that the system drops when the holding process dies (flock on a file),
// so a crashed station never blocks the next start. By default the file lies in the user's
// runtime folder; a lock in another folder (the working folder) is shared by every user who
// can read the folder.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const QString& name);
    SingleInstanceLock(const QString& name, const QString& folder);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    bool tryLock(); // false when another process (or another lock object) holds it
    // After a failed tryLock(): true when a holder was found, false when the file could not
    // even be opened.
    bool heldElsewhere() const { return heldElsewhere_; }
    QString path() const { return path_; }
    static QString lockFolder();

private:
    QString path_;
    int fd_ = -1;
    bool heldElsewhere_ = false;
};

} // namespace qv
