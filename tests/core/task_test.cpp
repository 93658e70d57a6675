#include "core/errors.h"
#include "core/task.h"
#include "support/scripted_prompter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>

namespace qv {
namespace {

// Runs the event loop until the task has finished (or 10 s have passed).
bool waitFinished(Task& task) {
    QElapsedTimer t;
    t.start();
    while (task.state() == Task::State::Running && t.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return task.state() != Task::State::Running;
}

struct Seen {
    QStringList order;
    QList<QThread*> threads;
    qint64 lastDone = -1, lastTotal = -1;
    int progressCount = 0;
    QString reason;

    void watch(Task& t) {
        auto note = [this](const QString& what) {
            order << what;
            threads << QThread::currentThread();
        };
        QObject::connect(&t, &Task::progress, [this, note](qint64 d, qint64 n) {
            note("progress");
            lastDone = d;
            lastTotal = n;
            ++progressCount;
        });
        QObject::connect(&t, &Task::succeeded, [note] { note("succeeded"); });
        QObject::connect(&t, &Task::failed, [this, note](const QString& r) {
            note("failed");
            reason = r;
        });
        QObject::connect(&t, &Task::aborted, [note] { note("aborted"); });
        QObject::connect(&t, &Task::finished, [note] { note("finished"); });
    }
};

TEST(ThreadTask, WorkerReportsArriveOnTheOwningThreadEndingInOneOutcome) {
    ThreadTask task([](ThreadTask& self) {
        for (int i = 1; i <= 100000; ++i)
            self.setProgress(i, 100000);
    });
    Seen seen;
    seen.watch(task);
    task.start();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_EQ(task.state(), Task::State::Succeeded);
    // Coalesced, yet the last values arrive, and before the outcome.
    EXPECT_EQ(seen.lastDone, 100000);
    EXPECT_EQ(seen.lastTotal, 100000);
    EXPECT_LT(seen.progressCount, 100000);
    ASSERT_GE(seen.order.size(), 3);
    EXPECT_EQ(seen.order.mid(seen.order.size() - 2), QStringList({"succeeded", "finished"}));
    for (QThread* t : seen.threads)
        EXPECT_EQ(t, QThread::currentThread());
}

TEST(ThreadTask, AbortStopsTheWorkBetweenSteps) {
    std::atomic<int> steps{0};
    ThreadTask task([&](ThreadTask& self) {
        while (!self.isAbortRequested() && steps < 1000000) {
            ++steps;
            QThread::usleep(100);
        }
    });
    Seen seen;
    seen.watch(task);
    task.start();
    while (steps < 5)
        QThread::usleep(100);
    task.abort();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_EQ(task.state(), Task::State::Aborted);
    EXPECT_LT(steps.load(), 1000000);
    EXPECT_EQ(seen.order.filter("aborted").size(), 1);
    EXPECT_EQ(seen.order.last(), "finished");
}

TEST(ThreadTask, AnExceptionInTheWorkFailsTheTaskWithItsText) {
    ThreadTask task([](ThreadTask&) { throw std::runtime_error("写入失败"); });
    Seen seen;
    seen.watch(task);
    task.start();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_EQ(task.state(), Task::State::Failed);
    EXPECT_EQ(seen.reason, QString::fromUtf8("写入失败"));
    EXPECT_EQ(task.failReason(), seen.reason);
    EXPECT_EQ(seen.order, QStringList({"failed", "finished"}));
}

// A task whose owner has no box of its own: its failure is the general error report, shown
// before finished, so the owner's finishing work sees the operator told.
TEST(ThreadTask, AFailureEndsInTheGeneralErrorReportBeforeFinished) {
    test::ScriptedPrompter prompter;
    ThreadTask task([](ThreadTask&) { throw StationError(QStringLiteral("磁盘已满")); });
    task.reportFailuresTo(prompter);
    qsizetype boxesAtFinish = -1;
    QObject::connect(&task, &Task::finished, [&] { boxesAtFinish = prompter.shown.size(); });
    task.start();
    ASSERT_TRUE(waitFinished(task));
    EXPECT_EQ(task.state(), Task::State::Failed);
    EXPECT_EQ(boxesAtFinish, 1);
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误"));
    EXPECT_EQ(prompter.shown[0].text, QStringLiteral("磁盘已满"));

    // Success and abort show nothing.
    ThreadTask fine([](ThreadTask&) {});
    fine.reportFailuresTo(prompter);
    fine.start();
    ASSERT_TRUE(waitFinished(fine));
    EXPECT_EQ(prompter.shown.size(), 1);
}

TEST(ThreadTask, DestroyingARunningTaskStopsAndJoinsItsWorker) {
    std::atomic<bool> ended{false};
    {
        ThreadTask task([&](ThreadTask& self) {
            while (!self.isAbortRequested())
                QThread::usleep(100);
            ended = true;
        });
        task.start();
    }
    EXPECT_TRUE(ended.load());
    // The outcome posted by the ended worker must not reach the destroyed task.
    QCoreApplication::processEvents();
}

// A task that finishes on the owning thread, as a GUI-thread job would.
class InlineTask final : public Task {
public:
    bool fail = false;

protected:
    void executeTask() override {
        setProgress(1, 2);
        if (fail)
            throw std::runtime_error("bad");
        setProgress(2, 2);
        emitSucceeded();
    }
};

TEST(Task, InlineWorkRunsOnceAndAThrowFailsIt) {
    InlineTask ok;
    Seen seen;
    seen.watch(ok);
    ok.start();
    ok.start(); // a task runs once
    EXPECT_EQ(ok.state(), Task::State::Succeeded);
    EXPECT_EQ(seen.order, QStringList({"progress", "progress", "succeeded", "finished"}));

    InlineTask bad;
    bad.fail = true;
    bad.start();
    EXPECT_EQ(bad.state(), Task::State::Failed);
    EXPECT_EQ(bad.failReason(), "bad");
}

} // namespace
} // namespace qv
