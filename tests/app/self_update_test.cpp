// The self-update carried out for real: a station process stages an update, the operator answers
// the exit question, and the script started at the exit installs the update after the process
// has ended.
#include "support/update_signing.h"
#include "support/wait_until.h"
#include "support/zip_builder.h"
#include "updates/update_package.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

const QByteArray kNewProgram = "#!/bin/sh\necho new version\n";

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The stand-in station copied into a program folder under another name than the program entry
// of the archive, a working folder holding the downloaded archive.
struct Installation {
    QTemporaryDir dir;
    QString programDir = dir.filePath(QStringLiteral("station 1 'x' $PATH"));
    QString program = programDir + QStringLiteral("/station");
    QString script = program + QStringLiteral(".sh");
    QString workingDir = dir.filePath(QStringLiteral("work"));
    QByteArray oldProgram;
    QProcess station;

    Installation() {
        QDir().mkpath(programDir);
        QDir().mkpath(workingDir);
        oldProgram = readFile(QStringLiteral(QV_TEST_DIR "/self_update_stand_in"));
        writeFileReplacing(program, oldProgram, true);
        writeFileReplacing(programDir + QStringLiteral("/help.pdf"), "old guide");
        // The maker's key this installation trusts.
        writeFileReplacing(programDir + QStringLiteral("/quorvant.ini"),
                           "[SERVICE]\nUPDATE_PUBKEY=" + SigningKey::demo().publicKey() + "\n");
    }
    void offer(const std::vector<ZipItem>& items) {
        const QByteArray zip = makeZip(items);
        writeFileReplacing(workingDir + QStringLiteral("/appexe.zip"), zip);
        writeFileReplacing(workingDir + QStringLiteral("/appexe.zip.sig"),
                           SigningKey::demo().manifest(zip, "app", "V1.1"));
    }
    // Runs the station until it has answered the exit questions; returns what it printed.
    QString run(const QString& answers, int lingerMs) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        station.setProcessEnvironment(env);
        station.setWorkingDirectory(workingDir);
        station.start(program, {QString::number(lingerMs), answers});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("closed\n") && t.elapsed() < 60000 &&
               station.state() != QProcess::NotRunning) {
            station.waitForReadyRead(200);
            out += station.readAllStandardOutput();
        }
        return QString::fromUtf8(out);
    }
    bool finish() {
        return station.waitForFinished(60000) &&
               waitUntil([&] { return !QFile::exists(script); }, 15000);
    }
    QString staging() const { return programDir + QStringLiteral("/AppDTemp"); }
};

TEST(SelfUpdate, TheScriptWaitsForTheStationThenReplacesTheProgramAndMovesTheFiles) {
    Installation f;
    f.offer({{"quorvant", kNewProgram}, {"lib/libextra.so", "library"}, {"help.pdf", "guide"}});
    const QString out = f.run(QStringLiteral("Y"), 2000);
    ASSERT_TRUE(out.contains(QStringLiteral("box: 软件已更新，重启后生效！"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("window: 当前版本V1.0  发现更新版本V1.1")));
    EXPECT_TRUE(out.contains(QStringLiteral("script after Y: yes")));

    // The station still runs: nothing is installed yet.
    EXPECT_EQ(f.station.state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(f.script));
    EXPECT_EQ(readFile(f.program), f.oldProgram);
    EXPECT_EQ(readFile(f.staging() + QStringLiteral("/station")), kNewProgram);

    ASSERT_TRUE(f.finish());
    EXPECT_EQ(readFile(f.program), kNewProgram);
    EXPECT_TRUE(QFileInfo(f.program).isExecutable());
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/lib/libextra.so")), "library");
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/help.pdf")), "guide");
    EXPECT_TRUE(QDir(f.staging()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    EXPECT_FALSE(QFile::exists(f.programDir + QStringLiteral("/quorvant")));
    QProcess updated;
    updated.start(f.program, {});
    ASSERT_TRUE(updated.waitForFinished());
    EXPECT_EQ(updated.readAllStandardOutput(), "new version\n");
}

TEST(SelfUpdate, ExitCases) {
    struct Case {
        const char* what;
        std::vector<ZipItem> archive; // empty: none was downloaded
        const char* answers;
        QStringList seen;
        bool programReplaced, filesMoved;
    };
    const Case cases[] = {
        {"without the program entry only the files move",
         {{"help.pdf", "guide"}},
         "Y",
         {"script after Y: yes"},
         false,
         true},
        {"No keeps the update pending until a later Yes",
         {{"QUORVANT", kNewProgram}, {"help.pdf", "guide"}},
         "NY",
         {"script after N: no", "script after Y: yes"},
         true,
         true},
        {"no pending update writes no script", {}, "Y", {"script after Y: no"}, false, false},
        {"a logout or shutdown (SIGTERM) installs as Yes does",
         {{"quorvant", kNewProgram}, {"help.pdf", "guide"}},
         "T",
         {"script after T: yes"},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation f;
        if (!c.archive.empty())
            f.offer(c.archive);
        const QString out = f.run(QString::fromLatin1(c.answers), 0);
        for (const QString& line : c.seen)
            EXPECT_TRUE(out.contains(line)) << out.toStdString();
        ASSERT_TRUE(f.finish());
        EXPECT_EQ(readFile(f.program) == kNewProgram, c.programReplaced);
        EXPECT_TRUE(QFileInfo(f.program).isExecutable());
        EXPECT_EQ(readFile(f.programDir + QStringLiteral("/help.pdf")),
                  c.filesMoved ? "guide" : "old guide");
        EXPECT_FALSE(QFile::exists(f.script));
    }
}

} // namespace
} // namespace qv::test
