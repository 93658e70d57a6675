#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace qv {

class Prompter;

// Stoppable or background work (exports, imports, downloads, service calls). Whatever thread
// does the work, the task's signals arrive on the thread that owns the task object, the GUI
// thread, so slots may change widgets. Exactly one of succeeded / failed / aborted is emitted,
// then finished.
class Task : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Running, Succeeded, Failed, Aborted };

    explicit Task(QObject* parent = nullptr);
    ~Task() override;

    // Call on the owning thread. A task runs once.
    void start();
    // Any thread: asks the work to stop at its next check.
    void abort() { abortRequested_.store(true); }
    bool isAbortRequested() const { return abortRequested_.load(); }

    // Ends a failure of the task in the general error report (a box captioned "错误" with the
    // failure's text, a journal line; the station goes on), before finished is emitted. Every
    // task whose owner has no box of its own for a failure asks for it.
    void reportFailuresTo(Prompter& prompter);

    State state() const { return state_; }
    bool isRunning() const { return state_ == State::Running; }
    QString failReason() const { return failReason_; }

signals:
    void started();
    void progress(qint64 done, qint64 total);
    void statusChanged(const QString& text);
    void succeeded();
    void failed(const QString& reason);
    void aborted();
    void finished();

protected:
    // Starts the work; it ends, now or later and on any thread, in emitSucceeded, emitFailed or
    // emitAborted.
    virtual void executeTask() = 0;

    // Any thread. Progress is coalesced: a fast worker posts at most one pending update, so the
    // GUI thread's queue never floods; the last values always arrive.
    void setProgress(qint64 done, qint64 total);
    void setStatus(const QString& text);
    void emitSucceeded();
    void emitFailed(const QString& reason);
    void emitAborted();

private:
    void finish(State state, const QString& reason);
    void onOwnThread(std::function<void()> fn);
    void deliverProgress();

    State state_ = State::Idle;
    QString failReason_;
    std::atomic<bool> abortRequested_{false};
    std::atomic<bool> ended_{false};
    std::atomic<qint64> done_{0};
    std::atomic<qint64> total_{0};
    std::atomic<bool> progressPending_{false};
};

// A task whose work is one function run on a worker thread of its own. The function reports
// through the task (setProgress, setStatus, isAbortRequested); returning ends the task as
// succeeded, or as aborted when an abort was asked for; an exception ends it as failed with
// the exception's readable text.
class ThreadTask final : public Task {
    Q_OBJECT
public:
    using Work = std::function<void(ThreadTask& task)>;

    explicit ThreadTask(Work work, QObject* parent = nullptr);
    // Asks a running worker to stop and waits for it.
    ~ThreadTask() override;

    using Task::setProgress;
    using Task::setStatus;

    // Blocks the calling thread until the worker has ended (tests, shutdown).
    void wait();

protected:
    void executeTask() override;

private:
    Work work_;
    QThread* thread_ = nullptr;
};

} // namespace qv
