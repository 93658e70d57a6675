#pragma once

#include <QDateTime>

namespace qv {

// Wall-clock time as the station sees it; tests inject a fixed or stepping clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start) : current_(std::move(start)) {}
    QDateTime now() const override { return current_; }
    void set(const QDateTime& t) { current_ = t; }
    void advanceMs(qint64 ms) { current_ = current_.addMSecs(ms); }

private:
    QDateTime current_;
};

} // namespace qv
