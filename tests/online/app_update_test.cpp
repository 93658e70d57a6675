/*
 * Tests the application update from offer to install. CheckAppUpdate decides, from the offered
 * version and address, whether to raise the download window. UnpackAppUpdate checks the signed
 * archive and stages its files in AppDTemp beside the program, together with a version file. The
 * script from WriteUpdateScript or updateScriptText waits for the station's process to end, then
 * moves the staged files into place. recoverAtStart, at the next start, reports a failed install
 * or rolls a partial one back. UpdateFolder holds the prompter, the ServiceState and a recorder
 * for download windows; StagedInstall adds the script path and a sleep process that plays the
 * station. The scripts run for real, including with cp, mv and rm wrappers that kill the script at
 * each call, and the detached start is checked through /proc.
 */
#include "online/service_settings.h"
#include "support/scripted_prompter.h"
#include "support/update_signing.h"
#include "support/wait_until.h"
#include "support/zip_builder.h"
#include "updates/app_update.h"
#include "updates/update_package.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {
namespace {

QByteArray readFile(const QString& path) {
    QFile f(path);
    // An absent or unreadable file reads as "<missing>", so expectations can tell it apart from an
    // empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& data) {
    // Forwards to writeFileReplacing without its third argument. The fixture passes true
    // explicitly for the files that must run.
    writeFileReplacing(path, data);
}

// A program folder whose name needs quoting in a shell, the running program "station" in it,
// and the working folder where the download leaves the archive.
struct UpdateFolder {
    QTemporaryDir dir;
    // The folder name holds a single quote, $HOME and double quotes. Any path in the script that
    // is not quoted correctly breaks the script or expands to another place.
    QString programDir = dir.filePath(QStringLiteral("prog a'b $HOME \"q\""));
    // UnpackAppUpdate stages the archive's program entry under this running name, "station".
    QString programPath = programDir + QStringLiteral("/station");
    QString workingDir = dir.filePath(QStringLiteral("work"));
    ScriptedPrompter prompter;
    ServiceState service;
    QList<AppDownloadRequest> windows;
    bool windowAnswer = true;

    UpdateFolder() {
        QDir().mkpath(workingDir);
        writeFileReplacing(programPath, "old program", true);
        service.OfferedAppVersion = 11;
        // The leading space must survive: the installed case expects the window to get the address
        // untrimmed.
        service.AppUpdateUrl = QStringLiteral(" http://127.0.0.1:1/files/appexe.zip");
    }
    QString archive() const { return workingDir + QStringLiteral("/appexe.zip"); }
    QString staging() const { return programDir + QStringLiteral("/AppDTemp/"); }
    // The archive and its signed manifest as the download leaves them.
    void offer(const QByteArray& zip, const SigningKey& signer = SigningKey::demo(),
               const QByteArray& kind = "app", const QByteArray& version = "V1.1") {
        writeFile(archive(), zip);
        writeFile(archive() + QStringLiteral(".sig"), signer.manifest(zip, kind, version));
    }
    // The demo signer's public key, which accepts offers signed by SigningKey::demo(); one case
    // clears it.
    QString key = QString::fromLatin1(SigningKey::demo().publicKey());
    // The default appVersion of 10 reads as V1.0. Each download request is recorded, and the
    // callback answers with windowAnswer. packageManaged marks a station installed by the package
    // manager.
    AppUpdate update(int32_t appVersion = 10, bool packageManaged = false) {
        return AppUpdate({prompter, service, appVersion, programPath, workingDir, key,
                          [this](const AppDownloadRequest& r) {
                              windows.append(r);
                              return windowAnswer;
                          },
                          packageManaged});
    }
};

// A shell script that prints "new", so the installed program can be run and its output checked.
const QByteArray kNewProgram = "#!/bin/sh\necho new\n";

QByteArray goodArchive() {
    // A directory entry with mode 040755, the program entry, a library under lib/ and the guide.
    // The program entry is staged as "station".
    return makeZip({{"lib/", {}, true, 040755},
                    {"Quorvant", kNewProgram},
                    {"lib/libextra.so", "library"},
                    {"help.pdf", "guide"}});
}

TEST(CheckAppUpdateTest, OffersAndOutcomes) {
    struct Case {
        const char* what;
        int32_t appVersion, offered;
        const char* url;
        bool windowAnswer;
        QByteArray archive;
        bool windowShown;
        QStringList boxes;
        bool pending;
    };
    const QByteArray good = goodArchive();
    const Case cases[] = {
        {"no address, though newer",
         10,
         11,
         "",
         true,
         good,
         false,
         {"没有发现可用更新！应用软件更新失败！"},
         false},
        {"blank address",
         10,
         11,
         "  ",
         true,
         good,
         false,
         {"没有发现可用更新！应用软件更新失败！"},
         false},
        {"equal version",
         11,
         11,
         "http://h/appexe.zip",
         true,
         good,
         false,
         {"当前应用已是最新版！"},
         false},
        {"older on offer",
         12,
         11,
         "http://h/appexe.zip",
         true,
         good,
         false,
         {"当前应用已是最新版！"},
         false},
        {"window cancelled", 10, 11, "http://h/appexe.zip", false, good, true, {}, false},
        {"installed",
         10,
         11,
         " http://h/appexe.zip",
         true,
         good,
         true,
         {"软件已更新，重启后生效！"},
         true},
        {"archive damaged after the download",
         10,
         11,
         "http://h/appexe.zip",
         true,
         "no zip",
         true,
         {"更新文件异常！", "软件已更新错误！"},
         false},
    };
    // Each case gets a fresh folder. In the installed case: 10 < 11 and the trimmed address is
    // non-blank, so the window is shown. It answers true, so the good archive already in place is
    // unpacked, AppUpdatePending becomes true, and one information box follows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateFolder f;
        f.service.OfferedAppVersion = c.offered;
        f.service.AppUpdateUrl = QString::fromUtf8(c.url);
        f.windowAnswer = c.windowAnswer;
        f.offer(c.archive);
        f.update(c.appVersion).CheckAppUpdate();
        EXPECT_EQ(f.prompter.texts(), c.boxes);
        EXPECT_EQ(f.service.AppUpdatePending, c.pending);
        ASSERT_EQ(f.windows.size(), c.windowShown ? 1 : 0);
        if (c.windowShown) {
            EXPECT_EQ(f.windows[0].versionText, QStringLiteral("当前版本V1.0  发现更新版本V1.1"));
            EXPECT_EQ(f.windows[0].url, f.service.AppUpdateUrl) << "handed on untrimmed";
        }
        // The two failure texts use the error icon and every other box the information icon; all
        // boxes are owned by the application.
        for (const auto& box : f.prompter.shown) {
            const bool failure = box.text == QStringLiteral("更新文件异常！") ||
                                 box.text == QStringLiteral("软件已更新错误！");
            EXPECT_EQ(box.icon, failure ? PromptIcon::Error : PromptIcon::Information);
            EXPECT_EQ(box.owner, PromptOwner::Application);
        }
    }
    // versionText puts a point before the last digit: 10 gives V1.0 and 123 gives V12.3.
    EXPECT_EQ(AppUpdate::versionText(10), QStringLiteral("V1.0"));
    EXPECT_EQ(AppUpdate::versionText(123), QStringLiteral("V12.3"));
}

TEST(UnpackAppUpdateTest, StagesEveryFileAndTheProgramUnderTheRunningName) {
    UpdateFolder f;
    ASSERT_TRUE(QDir().mkpath(f.staging()));
    // A file left from an earlier staging must be gone afterwards, so staging starts from an empty
    // folder.
    writeFile(f.staging() + QStringLiteral("stale.txt"), "from an update never installed");
    f.offer(goodArchive());
    ASSERT_TRUE(f.update().UnpackAppUpdate());
    EXPECT_TRUE(f.service.AppUpdatePending);
    EXPECT_TRUE(f.prompter.shown.isEmpty());
    EXPECT_EQ(readFile(f.staging() + QStringLiteral("station")), kNewProgram);
    EXPECT_TRUE(QFileInfo(f.staging() + QStringLiteral("station")).isExecutable());
    EXPECT_FALSE(QFile::exists(f.staging() + QStringLiteral("Quorvant")));
    EXPECT_EQ(readFile(f.staging() + QStringLiteral("lib/libextra.so")), "library");
    EXPECT_EQ(readFile(f.staging() + QStringLiteral("help.pdf")), "guide");
    EXPECT_FALSE(QFile::exists(f.staging() + QStringLiteral("stale.txt")));
    // The version file records the offered version, 11, for recoverAtStart. The archive and its
    // manifest are deleted, and the running program is not touched.
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/AppDTemp.version")), "11");
    EXPECT_FALSE(QFile::exists(f.archive()));
    EXPECT_FALSE(QFile::exists(f.archive() + QStringLiteral(".sig")));
    EXPECT_EQ(readFile(f.programPath), "old program");
}

TEST(UnpackAppUpdateTest, AnArchiveNotFromTheMakerStagesNothing) {
    const SigningKey other = SigningKey::stranger();
    const SigningKey demo = SigningKey::demo();
    const QByteArray good = goodArchive();
    // Another archive put in place of the downloaded one, whole and well formed.
    const QByteArray swapped = makeZip({{"quorvant", "#!/bin/sh\necho evil\n"}});
    struct Case {
        const char* what;
        QByteArray zip;
        const SigningKey* signer;
        // By default the signer is valid, the manifest says app and V1.1, the offer is 11, the
        // manifest is present and the key is set. Each case changes one of these.
        QByteArray kind = "app", version = "V1.1";
        int offered = 11;
        bool signature = true;
        bool noKey = false;
    };
    const Case cases[] = {
        {"signed by another key", good, &other},
        {"no signature", good, &demo, "app", "V1.1", 11, false},
        {"unsafe name", makeZip({{"quorvant", kNewProgram}, {"../escape", "x"}}), &demo},
        {"symbolic link", makeZip({{"link", "/etc", true, 0120777}}), &demo},
        {"not a zip", "PK but no zip", &demo},
        {"a component set offered as the application", good, &demo, "component", "V1.1"},
        {"an older version offered as V9.9", good, &demo, "app", "V1.0", 99},
        {"signed as the running version", good, &demo, "app", "V1.0", 10},
        {"no maker's key configured", good, &demo, "app", "V1.1", 11, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateFolder f;
        f.service.OfferedAppVersion = c.offered;
        f.offer(c.zip, *c.signer, c.kind, c.version);
        // Removing the manifest leaves an unsigned archive.
        if (!c.signature)
            QFile::remove(f.archive() + QStringLiteral(".sig"));
        // Without a key, a different first prompt appears, and no staging folder is created.
        if (c.noKey) {
            f.key.clear();
            EXPECT_FALSE(f.update().UnpackAppUpdate());
            EXPECT_TRUE(f.prompter.texts().value(0).startsWith("未设置更新文件的验证公钥"));
            EXPECT_FALSE(QFile::exists(f.staging()));
            continue;
        }
        EXPECT_FALSE(f.update().UnpackAppUpdate());
        EXPECT_EQ(f.prompter.texts(), QStringList{QStringLiteral("更新文件异常！")});
        EXPECT_EQ(f.prompter.shown.value(0).caption, QStringLiteral("更新出错"));
        EXPECT_FALSE(f.service.AppUpdatePending);
        EXPECT_FALSE(QFile::exists(f.staging()));
        // Extracting "../escape" from the staging folder would leave a file at the temporary root;
        // its absence shows nothing was written outside.
        EXPECT_FALSE(QFile::exists(f.dir.filePath(QStringLiteral("escape"))));
    }
    // The download's signature does not cover an archive swapped in afterwards.
    UpdateFolder f;
    f.offer(good);
    // The manifest still covers the good archive's bytes, so the swapped archive no longer matches
    // it.
    writeFile(f.archive(), swapped);
    EXPECT_FALSE(f.update().UnpackAppUpdate());
    EXPECT_FALSE(QFile::exists(f.staging()));
}

TEST(UnpackAppUpdateTest, AnEmptyArchiveIsDeletedAndLeavesThePendingUpdate) {
    UpdateFolder f;
    f.service.AppUpdatePending = true; // an earlier update of this run
    // Holds only a directory, so there is nothing to stage. The call returns false without a box,
    // deletes the archive, and leaves the earlier pending flag as it was.
    f.offer(makeZip({{"only/", {}, true, 040755}}));
    EXPECT_FALSE(f.update().UnpackAppUpdate());
    EXPECT_TRUE(f.prompter.shown.isEmpty());
    EXPECT_TRUE(f.service.AppUpdatePending);
    EXPECT_FALSE(QFile::exists(f.archive()));
}

// Installed by the package manager: whatever is on offer, nothing is downloaded or staged and
// the box names the package manager, with the offered version when it is newer; a start leaves
// whatever lies beside the program alone.
TEST(CheckAppUpdateTest, APackagedStationPointsToThePackageManager) {
    struct Case {
        const char* what;
        int32_t offered;
        const char* url;
        bool namesOffer;
    };
    const Case cases[] = {
        {"newer on offer", 11, "http://h/appexe.zip", true},
        {"newer, no address", 11, "", true},
        {"nothing newer", 10, "http://h/appexe.zip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateFolder f;
        f.service.OfferedAppVersion = c.offered;
        f.service.AppUpdateUrl = QString::fromUtf8(c.url);
        f.offer(goodArchive());
        // The second argument marks the station as installed by the package manager. Only one box
        // appears, naming the package manager and the current version; it names V1.1 only when the
        // offer is newer.
        f.update(10, true).CheckAppUpdate();
        ASSERT_EQ(f.prompter.texts().size(), 1);
        const QString text = f.prompter.texts().front();
        EXPECT_TRUE(text.contains(QStringLiteral("软件包管理器"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("当前版本V1.0")));
        EXPECT_EQ(text.contains(QStringLiteral("V1.1")), c.namesOffer);
        EXPECT_TRUE(f.windows.isEmpty());
        EXPECT_FALSE(f.service.AppUpdatePending);
        EXPECT_FALSE(QFileInfo::exists(f.staging()));
    }

    // A staged update and a half-done install beside a packaged program are not acted on.
    UpdateFolder f;
    // A staged version 11, a staged program and an install-state file are laid out as an
    // interrupted install would leave them.
    writeFile(f.programDir + QStringLiteral("/AppDTemp.version"), "11");
    writeFile(f.staging() + QStringLiteral("station"), kNewProgram);
    writeFile(f.programDir + QStringLiteral("/AppDOld.state"), "copied");
    // A packaged station's start reports nothing, sets nothing pending, and leaves the files
    // beside the program unchanged.
    EXPECT_TRUE(f.update(10, true).recoverAtStart().isEmpty());
    EXPECT_FALSE(f.service.AppUpdatePending);
    EXPECT_EQ(readFile(f.programPath), "old program");
    EXPECT_TRUE(QFile::exists(f.programDir + QStringLiteral("/AppDOld.state")));
}

// ---------------------------------------------------------------- the script, run for real

struct StagedInstall : UpdateFolder {
    QString script = programPath + QStringLiteral(".sh");
    // A sleep 60 process whose pid the script waits on in place of the station.
    QProcess station; // stands in for the running station

    // Stages the library, the guide and optionally the program. It also puts lib/libkept.so in the
    // program folder, which must survive, and an old guide, which must be replaced.
    void stage(bool withProgram) {
        if (withProgram)
            writeFileReplacing(staging() + QStringLiteral("station"), kNewProgram, true);
        writeFile(staging() + QStringLiteral("lib/libextra.so"), "library");
        writeFile(staging() + QStringLiteral("help.pdf"), "guide");
        writeFile(programDir + QStringLiteral("/lib/libkept.so"), "kept");
        writeFile(programDir + QStringLiteral("/help.pdf"), "old guide");
    }
    void startStation() {
        station.start(QStringLiteral("sleep"), {QStringLiteral("60")});
        ASSERT_TRUE(station.waitForStarted());
    }
    void endStation() {
        station.kill();
        ASSERT_TRUE(station.waitForFinished());
    }
    // The script deletes itself when it finishes, so its absence marks the end of a run.
    bool scriptGone(int ms = 15000) {
        return waitUntil([&] { return !QFile::exists(script); }, ms);
    }
};

TEST(UpdateScriptTest, WaitsForTheStationThenInstallsAndDeletesItself) {
    StagedInstall f;
    f.stage(true);
    f.startStation();
    ASSERT_TRUE(WriteUpdateScript(f.programPath, f.staging() + QStringLiteral("station"),
                                  f.station.processId()));
    // 1.2 s while the station still runs: the script must still be waiting, with nothing moved
    // yet.
    QThread::msleep(1200);
    EXPECT_TRUE(QFile::exists(f.script)) << "the script waits while the station runs";
    EXPECT_EQ(readFile(f.programPath), "old program");
    EXPECT_TRUE(QFile::exists(f.staging() + QStringLiteral("help.pdf")));

    // Ending the station's process lets the waiting script go on to install.
    f.endStation();
    ASSERT_TRUE(f.scriptGone());
    EXPECT_EQ(readFile(f.programPath), kNewProgram);
    EXPECT_TRUE(QFileInfo(f.programPath).isExecutable());
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/lib/libextra.so")), "library");
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/lib/libkept.so")), "kept");
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/help.pdf")), "guide");
    EXPECT_TRUE(QFileInfo(f.staging()).isDir()) << "the staging folder stays";
    EXPECT_TRUE(QDir(f.staging()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QProcess run;
    run.start(f.programPath, {});
    ASSERT_TRUE(run.waitForFinished());
    EXPECT_EQ(run.readAllStandardOutput(), "new\n");
    // Hidden files are listed too. Only the guide, the new program and the log may remain, so the
    // script leaves no working files behind.
    EXPECT_EQ(QDir(f.programDir).entryList(QDir::Files | QDir::Hidden),
              (QStringList{QStringLiteral("help.pdf"), QStringLiteral("station"),
                           QStringLiteral("station.update.log")}));
    // Three files were staged: station, lib/libextra.so and help.pdf.
    EXPECT_TRUE(readFile(f.programPath + ".update.log").contains("installed: 3 files"));
}

TEST(UnpackAppUpdateTest, FilesKeepTheirModes) {
    UpdateFolder f;
    f.offer(makeZip({{"quorvant", kNewProgram, true, 0100644},
                     {"reader-sim", "#!/bin/sh\n", true, 0100755},
                     {"quorvant-records",
                      QByteArray("\x7F"
                                 "ELF",
                                 4),
                      true, 0},
                     {"setuid-tool", "x", true, 0104755},
                     {"help.pdf", "guide", true, 0100644}}));
    ASSERT_TRUE(f.update().UnpackAppUpdate());
    // Masking with 07777 keeps the permission bits together with the set-id and sticky bits, so a
    // set-id bit that was kept would show.
    auto mode = [&](const char* name) {
        struct stat st {};
        ::stat(QFile::encodeName(f.staging() + QLatin1String(name)).constData(), &st);
        return st.st_mode & 07777;
    };
    // The program entry's 0644 is staged as 0744; a mode of 0 with ELF magic at the start gives
    // 0755; and 04755 loses its set-id bit.
    EXPECT_EQ(mode("station"), 0744u) << "the program always runs";
    EXPECT_EQ(mode("reader-sim"), 0755u);
    EXPECT_EQ(mode("quorvant-records"), 0755u) << "an ELF program from an archive without modes";
    EXPECT_EQ(mode("setuid-tool"), 0755u) << "never set-id";
    EXPECT_EQ(mode("help.pdf"), 0644u);
}

TEST(UpdateScriptTest, WithoutAProgramEntryOnlyTheFilesMove) {
    StagedInstall f;
    f.stage(false);
    ASSERT_TRUE(WriteUpdateScript(f.programPath, f.staging() + QStringLiteral("station"),
                                  ::getpid() + 4194304)); // no such process
    ASSERT_TRUE(f.scriptGone());
    EXPECT_EQ(readFile(f.programPath), "old program");
    EXPECT_TRUE(QFileInfo(f.programPath).isExecutable());
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/lib/libextra.so")), "library");
    EXPECT_EQ(readFile(f.programDir + QStringLiteral("/help.pdf")), "guide");
}

TEST(UpdateScriptTest, GivesUpWhenTheStationOutlivesTheWaitAndLeavesTheFilesStaged) {
    StagedInstall f;
    f.stage(true);
    f.startStation();
    // Written and run directly, with 1 as the last argument, so the wait ends while the sleep
    // process is still alive.
    writeFileReplacing(f.script,
                       updateScriptText(f.programPath, f.staging() + QStringLiteral("station"),
                                        f.script, f.station.processId(), 1)
                           .toUtf8(),
                       true);
    QProcess sh;
    sh.start(QStringLiteral("/bin/sh"), {f.script});
    ASSERT_TRUE(sh.waitForFinished(10000));
    // Giving up ends with a non-zero status, but the script still removes itself, moves nothing,
    // and logs "gave up: ".
    EXPECT_NE(sh.exitCode(), 0);
    f.endStation();
    EXPECT_FALSE(QFile::exists(f.script));
    EXPECT_EQ(readFile(f.programPath), "old program");
    EXPECT_EQ(readFile(f.staging() + QStringLiteral("station")), kNewProgram);
    EXPECT_EQ(readFile(f.staging() + QStringLiteral("help.pdf")), "guide");
    EXPECT_TRUE(readFile(f.programPath + ".update.log").contains("gave up: "));

    // The next start says so, and the staged update waits for the next exit.
    writeFile(f.programDir + QStringLiteral("/AppDTemp.version"), "11");
    const QString report = f.update().recoverAtStart();
    EXPECT_TRUE(report.startsWith(QStringLiteral("上次的软件更新未能完成")))
        << report.toStdString();
    EXPECT_TRUE(f.service.AppUpdatePending);
    EXPECT_FALSE(QFile::exists(f.programPath + ".update.log"));
    // Said once.
    f.service.AppUpdatePending = false;
    // The log is gone, so the second start reports nothing.
    EXPECT_TRUE(f.update().recoverAtStart().isEmpty());
    // Not an update that is no newer than the running version.
    f.service.AppUpdatePending = false;
    // A staged 11 is no newer than a running 11, so it is not set pending.
    f.update(11).recoverAtStart();
    EXPECT_FALSE(f.service.AppUpdatePending);
}

// The script killed before each of its file operations, then the station's next start: the
// program folder holds the old set or the new one, never a mix.
TEST(UpdateScriptTest, KilledAtEveryStepTheNextStartLeavesOneWholeSet) {
    QTemporaryDir tools;
    // cp, mv and rm that count their calls and kill the script at the chosen one.
    for (const char* tool : {"cp", "mv", "rm"}) {
        const QString path = tools.filePath(QLatin1String(tool));
        writeFileReplacing(path,
                           QStringLiteral("#!/bin/sh\n"
                                          "n=$(($(cat \"$COUNT\" 2>/dev/null || echo 0) + 1))\n"
                                          "echo $n >\"$COUNT\"\n"
                                          "[ \"$n\" = \"$KILL_AT\" ] && kill -9 $PPID && exit 1\n"
                                          "exec /bin/%1 \"$@\"\n")
                               .arg(QLatin1String(tool))
                               .toUtf8(),
                           true);
    }
    // Stages a fresh update with version 11 and writes a script that has no process to wait for.
    // It then runs the script with the wrappers first on PATH and returns how many cp, mv and rm
    // calls were made.
    auto runScript = [&](StagedInstall& f, int killAt) {
        f.stage(true);
        writeFile(f.programDir + QStringLiteral("/AppDTemp.version"), "11");
        writeFileReplacing(f.script,
                           updateScriptText(f.programPath, f.staging() + QStringLiteral("station"),
                                            f.script, ::getpid() + 4194304)
                               .toUtf8(),
                           true);
        QProcess sh;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", tools.path() + ":" + env.value("PATH"));
        env.insert("COUNT", tools.filePath("count"));
        env.insert("KILL_AT", QString::number(killAt));
        QFile::remove(tools.filePath("count"));
        sh.setProcessEnvironment(env);
        sh.start(QStringLiteral("/bin/sh"), {f.script});
        EXPECT_TRUE(sh.waitForFinished(20000));
        return readFile(tools.filePath("count")).trimmed().toInt();
    };
    int calls = 0;
    {
        StagedInstall f;
        calls = runScript(f, 0);
        ASSERT_EQ(readFile(f.programPath), kNewProgram) << "a whole run installs";
    }
    // A full run must make more than six calls, so the loop below kills the script at many
    // distinct points.
    ASSERT_GT(calls, 6);
    // Kills the script at each call in turn, then runs the next start's recovery. The folder must
    // then hold either the new guide and library or the old guide and no library, with libkept.so
    // always in place.
    for (int killAt = 1; killAt <= calls; ++killAt) {
        SCOPED_TRACE(killAt);
        StagedInstall f;
        runScript(f, killAt);
        f.update().recoverAtStart();
        const bool isNew = readFile(f.programPath) == kNewProgram;
        EXPECT_EQ(readFile(f.programDir + QStringLiteral("/help.pdf")),
                  isNew ? "guide" : "old guide");
        EXPECT_EQ(readFile(f.programDir + QStringLiteral("/lib/libextra.so")),
                  isNew ? QByteArray("library") : QByteArray("<missing>"));
        EXPECT_EQ(readFile(f.programDir + QStringLiteral("/lib/libkept.so")), "kept");
        EXPECT_TRUE(QFileInfo(f.programPath).isExecutable());
        // Rolled back: the whole update waits for the next exit.
        EXPECT_EQ(f.service.AppUpdatePending, !isNew);
        if (!isNew) {
            EXPECT_EQ(readFile(f.staging() + QStringLiteral("station")), kNewProgram);
        }
        // Whichever way recovery went, none of the AppDOld files or .update-part pieces may
        // remain.
        for (const char* leftover :
             {"/AppDOld", "/AppDOld.state", "/AppDOld.added", "/AppDOld.list"})
            EXPECT_FALSE(QFile::exists(f.programDir + QLatin1String(leftover))) << leftover;
        EXPECT_TRUE(QDir(f.programDir).entryList({"*.update-part"}, QDir::Files).isEmpty());
    }
}

TEST(UpdateScriptTest, IsPlainShWithLfLineEnds) {
    const QString text = updateScriptText(QStringLiteral("/opt/q/quorvant"),
                                          QStringLiteral("/opt/q/AppDTemp/quorvant"),
                                          QStringLiteral("/opt/q/quorvant.sh"), 42);
    EXPECT_TRUE(text.startsWith(QStringLiteral("#!/bin/sh\n")));
    EXPECT_FALSE(text.contains(QLatin1Char('\r')));
    QProcess check;
    // sh -n reads the script from stdin and only parses it, so an exit code of 0 means the syntax
    // is valid without running anything.
    check.start(QStringLiteral("/bin/sh"), {QStringLiteral("-n")});
    check.write(text.toUtf8());
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished());
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
}

// The script runs in a session of its own, at the lowest priority, on /dev/null, with none of
// the station's descriptors, and no child of the station is left to reap.
TEST(DetachedStartTest, LeavesTheStationBehind) {
    QTemporaryDir dir;
    // Opened without close-on-exec, so a child keeps it unless the detached start closes it.
    const int inherited = ::open("/dev/zero", O_RDONLY); // no close-on-exec
    ASSERT_GE(inherited, 0);
    const QString out = dir.filePath(QStringLiteral("seen"));
    const QString script = dir.filePath(QStringLiteral("probe.sh"));
    // The probe writes its own stat line, an empty line from echo, the targets of descriptors 0
    // and 2, and the inherited descriptor's target or "closed". It writes to a .part file and then
    // renames it, so the output file, once seen, is complete.
    writeFile(script, QStringLiteral("{ cat /proc/$$/stat; echo; readlink /proc/$$/fd/0; "
                                     "readlink /proc/$$/fd/2; "
                                     "readlink /proc/$$/fd/%1 || echo closed; } > '%2.part'\n"
                                     "mv '%2.part' '%2'\n")
                          .arg(inherited)
                          .arg(out)
                          .toUtf8());
    ASSERT_TRUE(startDetachedQuiet(QStringLiteral("/bin/sh"), {script}));
    ::close(inherited);
    // waitpid with -1 returns -1 when the caller has no children at all, so the detached start
    // left nothing to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(out); }, 10000));
    const QStringList lines = QString::fromUtf8(readFile(out)).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 5);
    // The text after the last ")" and its space starts at the state field. Index 1 is then the
    // parent pid, index 3 the session id and index 16 the nice value.
    const QStringList stat =
        lines[0].mid(lines[0].lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    ASSERT_GT(stat.size(), 17);
    EXPECT_NE(stat[1].toLongLong(), qint64(::getpid())) << "parent";
    EXPECT_NE(stat[3].toLongLong(), qint64(::getsid(0))) << "session";
    EXPECT_EQ(stat[16].toInt(), 19) << "nice";
    EXPECT_EQ(lines[2], QStringLiteral("/dev/null"));
    EXPECT_EQ(lines[3], QStringLiteral("/dev/null"));
    EXPECT_EQ(lines[4], QStringLiteral("closed"));

    // A program that does not exist must make the detached start report false.
    EXPECT_FALSE(startDetachedQuiet(dir.filePath(QStringLiteral("no such program")), {}));
}

} // namespace
} // namespace qv::test
