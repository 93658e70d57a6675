#include "task.h"

#include "errors.h"

#include <QThread>

namespace qv {

Task::Task(QObject* parent) : QObject(parent) {}

Task::~Task() = default;

void Task::start() {
    if (state_ != State::Idle)
        return;
    state_ = State::Running;
    emit started();
    try {
        executeTask();
    } catch (...) {
        emitFailed(currentExceptionText());
    }
}

void Task::reportFailuresTo(Prompter& prompter) {
    // unguarded: this is the general error report itself, which throws nothing
    connect(this, &Task::failed, this,
            [&prompter](const QString& reason) { reportGeneralError(prompter, reason); });
}

void Task::onOwnThread(std::function<void()> fn) {
    if (QThread::currentThread() == thread())
        fn();
    else
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void Task::setProgress(qint64 done, qint64 total) {
    done_.store(done);
    total_.store(total);
    if (QThread::currentThread() == thread()) {
        deliverProgress();
        return;
    }
    if (!progressPending_.exchange(true))
        QMetaObject::invokeMethod(
            this, [this] { deliverProgress(); }, Qt::QueuedConnection);
}

void Task::deliverProgress() {
    progressPending_.store(false);
    if (state_ == State::Running)
        emit progress(done_.load(), total_.load());
}

void Task::setStatus(const QString& text) {
    onOwnThread([this, text] {
        if (state_ == State::Running)
            emit statusChanged(text);
    });
}

void Task::emitSucceeded() {
    finish(State::Succeeded, {});
}
void Task::emitFailed(const QString& reason) {
    finish(State::Failed, reason);
}
void Task::emitAborted() {
    finish(State::Aborted, {});
}

void Task::finish(State state, const QString& reason) {
    if (ended_.exchange(true))
        return;
    onOwnThread([this, state, reason] {
        // Progress posted before the end must not arrive after it.
        if (progressPending_.load())
            deliverProgress();
        state_ = state;
        failReason_ = reason;
        switch (state) {
        case State::Succeeded:
            emit succeeded();
            break;
        case State::Failed:
            emit failed(reason);
            break;
        default:
            emit aborted();
            break;
        }
        emit finished();
    });
}

ThreadTask::ThreadTask(Work work, QObject* parent) : Task(parent), work_(std::move(work)) {}

ThreadTask::~ThreadTask() {
    abort();
    wait();
}

void ThreadTask::wait() {
    if (thread_) {
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
}

void ThreadTask::executeTask() {
    thread_ = QThread::create([this] {
        try {
            work_(*this);
            if (isAbortRequested())
                emitAborted();
            else
                emitSucceeded();
        } catch (...) {
            if (isAbortRequested())
                emitAborted();
            else
                emitFailed(currentExceptionText());
        }
    });
    thread_->start();
}

} // namespace qv
