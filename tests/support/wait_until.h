// Polls until `done` holds or `ms` milliseconds have passed, for work of another process.
#pragma once

#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace qv::test {

inline bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

} // namespace qv::test
