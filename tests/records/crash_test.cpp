#include "records/database.h"
#include "records/database_key.h"

#include <QDir>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <random>

namespace qv {
namespace {

// A child records outcomes and is killed without warning, again and again. Whatever it reported
// as posted must be in the file afterwards, and the file must be sound.
TEST(RecordsCrashTest, KilledWriterLosesNothingPosted) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay(20, 700);

    QSet<QString> posted;
    int openedRuns = 0;
    for (int run = 0; run < 20; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(QStringLiteral(QV_CRASH_CHILD), {dir.path(), QString::number(run)});
        ASSERT_TRUE(child.waitForStarted(5000));
        // Even runs die at any moment from the start (creation, opening, writing); odd runs once
        // the file is open, so that a slow build still writes in every other run.
        QByteArray out;
        if (run % 2 == 1) {
            while (!out.contains("open\n") && child.waitForReadyRead(20000))
                out += child.readAllStandardOutput();
        }
        QThread::msleep(static_cast<unsigned long>(delay(rng)));
        ASSERT_EQ(child.state(), QProcess::Running)
            << "child ended by itself: " << child.readAllStandardError().toStdString();
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(5000));
        out += child.readAllStandardOutput();
        for (const QByteArray& line : out.split('\n')) {
            if (line == "open")
                ++openedRuns;
            else if (line.startsWith("posted "))
                posted.insert(QString::fromLatin1(line.mid(7)));
        }
    }
    ASSERT_GT(openedRuns, 0);
    ASSERT_FALSE(posted.isEmpty());

    Database db;
    db.open(QDir(dir.path()).filePath(QStringLiteral("ficdata.dat")),
            DatabaseKey::builtIn().bytes());
    EXPECT_EQ(db.integrityCheck(), QStringLiteral("ok"));
    QSet<QString> stored;
    Query q(db, QStringLiteral("select name from students"));
    while (q.next())
        stored.insert(q.text(QStringLiteral("name")));
    for (const QString& tag : posted)
        EXPECT_TRUE(stored.contains(tag)) << tag.toStdString();
    std::printf("runs opened: %d, outcomes posted: %lld, rows stored: %lld\n", openedRuns,
                static_cast<long long>(posted.size()), static_cast<long long>(stored.size()));
}

} // namespace
} // namespace qv
