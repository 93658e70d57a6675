#include "app_update.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/version.h"
#include "engine_component.h"
#include "update_package.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qv {

namespace {

// A word the shell takes literally, whatever it holds (blanks, quotes, $, line ends).
QString shellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString withSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// The manifest beside the archive; nullopt when there is none to read.
std::optional<QByteArray> readManifest(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.read(UpdateManifest::kMaxBytes);
}

void removeStaging(const QString& folder) {
    const QFileInfo info(folder.chopped(1));
    if (info.isSymLink())
        QFile::remove(info.filePath()); // the link, never what it points at
    else if (info.exists())
        QDir(info.filePath()).removeRecursively();
}

} // namespace

QString AppUpdate::versionText(int32_t tenths) {
    return Version(tenths).label();
}

QString AppUpdate::stagingDir() const {
    return withSlash(QFileInfo(deps_.programPath).absolutePath()) + QLatin1String(kStagingFolder);
}

QString AppUpdate::newProgramPath() const {
    return stagedProgramPath(deps_.programPath);
}

QString AppUpdate::stagedProgramPath(const QString& programPath) {
    const QFileInfo program(programPath);
    return withSlash(program.absolutePath()) + QLatin1String(kStagingFolder) + program.fileName();
}

QString AppUpdate::archivePath() const {
    return QDir(deps_.workingDir).filePath(QLatin1String(kArchiveName));
}

QString AppUpdate::packageManagerText(int32_t appVersion, int32_t offeredVersion) {
    QString text = QStringLiteral("本机的应用软件由系统的软件包管理器安装和更新，请用软件包管理器"
                                  "更新（例如：sudo apt update && sudo apt upgrade）。");
    text += QStringLiteral("\n\n当前版本") + versionText(appVersion);
    if (offeredVersion > appVersion)
        text += QStringLiteral("  服务提供的新版本") + versionText(offeredVersion);
    return text;
}

void AppUpdate::CheckAppUpdate() {
    const ServiceState& s = deps_.service;
    if (deps_.packageManaged) {
        deps_.prompter.information(QStringLiteral("提示信息"),
                                   packageManagerText(deps_.appVersion, s.OfferedAppVersion));
        return;
    }
    if (s.AppUpdateUrl.trimmed().isEmpty()) {
        deps_.prompter.information(QStringLiteral("提示信息"),
                                   QStringLiteral("没有发现可用更新！应用软件更新失败！"));
        return;
    }
    if (deps_.appVersion >= s.OfferedAppVersion) {
        deps_.prompter.information(QStringLiteral("提示信息"),
                                   QStringLiteral("当前应用已是最新版！"));
        return;
    }
    if (!updateKeyConfigured(deps_.updatePublicKey, deps_.prompter))
        return;
    const AppDownloadRequest request{QStringLiteral("当前版本") + versionText(deps_.appVersion) +
                                         QStringLiteral("  发现更新版本") +
                                         versionText(s.OfferedAppVersion),
                                     s.AppUpdateUrl};
    if (!deps_.runDownloadWindow || !deps_.runDownloadWindow(request))
        return;
    if (UnpackAppUpdate())
        deps_.prompter.information(QStringLiteral("提示信息"),
                                   QStringLiteral("软件已更新，重启后生效！"));
    else
        deps_.prompter.error(QStringLiteral("错误"), QStringLiteral("软件已更新错误！"));
}

bool AppUpdate::UnpackAppUpdate() {
    const QString archive = archivePath();
    const QString signaturePath = archive + QLatin1String(kSignatureSuffix);
    if (!updateKeyConfigured(deps_.updatePublicKey, deps_.prompter))
        return false;
    std::optional<UpdatePackage> package;
    try {
        // The download checked it already; the file may have been swapped on disk since.
        const MappedFile zip(archive);
        const std::optional<QByteArray> manifest = readManifest(signaturePath);
        if (!zip.ok() || !manifest)
            throw UpdateRefused(QStringLiteral("cannot read the archive"));
        SignedUpdate update = readSignedUpdate(zip.bytes(), *manifest, deps_.updatePublicKey,
                                               UpdateKind::Application);
        const auto tenths = versionInTenths(update.manifest.version);
        if (tenths != std::optional<int>(deps_.service.OfferedAppVersion) ||
            *tenths <= deps_.appVersion)
            throw UpdateRefused(QStringLiteral("signed as version %1, offered %2, running %3")
                                    .arg(update.manifest.version)
                                    .arg(deps_.service.OfferedAppVersion)
                                    .arg(deps_.appVersion));
        package = std::move(update.package);
    } catch (const UpdateRefused& e) {
        qCWarning(lcOnline).noquote() << "application update refused:" << e.text();
        deps_.prompter.error(QStringLiteral("更新出错"), QStringLiteral("更新文件异常！"));
        return false;
    }
    const auto removeArchive = qScopeGuard([&] {
        QFile::remove(archive);
        QFile::remove(signaturePath);
    });
    if (package->entries().empty())
        return false;

    const QString staging = stagingDir();
    // Leftovers of an update that was never installed must not mix with this one.
    removeStaging(staging);
    try {
        for (const UpdateEntry& entry : package->entries()) {
            const bool program = entry.name.toLower() == QLatin1String(kProgramEntry);
            writeFileWithMode(program ? newProgramPath() : staging + entry.name, entry.data,
                              program ? (entry.mode | 0700) : entry.mode);
        }
    } catch (const StationError& e) {
        // Half a version is never installed.
        removeStaging(staging);
        deps_.service.AppUpdatePending = false;
        qCWarning(lcOnline).noquote() << "application update not staged:" << e.text();
        deps_.prompter.error(QStringLiteral("更新出错"), e.text());
        return false;
    }
    // What is staged, for a start after a crash: it is installed only while newer.
    try {
        writeFileReplacing(withSlash(QFileInfo(deps_.programPath).absolutePath()) +
                               QLatin1String(kStagedVersionFile),
                           QByteArray::number(deps_.service.OfferedAppVersion));
    } catch (const StationError& e) {
        qCWarning(lcOnline).noquote() << e.text();
    }
    deps_.service.AppUpdatePending = true;
    qCInfo(lcOnline).noquote() << "application update staged:" << package->entries().size()
                               << "files in" << staging;
    return true;
}

QString AppUpdate::recoverAtStart() {
    if (deps_.packageManaged)
        return {}; // nothing is ever staged beside a packaged program
    const QString folder = withSlash(QFileInfo(deps_.programPath).absolutePath());
    const QString backup = folder + QLatin1String(kBackupFolder);
    const QString stateFile = folder + QLatin1String(kStateFile);
    const QString addedFile = folder + QLatin1String(kAddedFile);
    QString report;

    QFile state(stateFile);
    if (state.open(QIODevice::ReadOnly)) {
        const QByteArray phase = state.read(64).trimmed();
        state.close();
        if (phase != "installed") {
            // Cut short before the program went in: the copies put the previous files back.
            QFile added(addedFile);
            if (added.open(QIODevice::ReadOnly))
                for (const QByteArray& line : added.readAll().split('\n'))
                    if (!line.isEmpty() && !line.contains("..")) {
                        const QString name = QString::fromUtf8(line);
                        QFile::remove(folder + name);
                        QFile::remove(folder + name + QStringLiteral(".update-part"));
                    }
            bool restored = true;
            QDirIterator it(backup, QDir::Files | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString kept = it.next();
                const QString target = folder + QDir(backup).relativeFilePath(kept);
                QFile::remove(target + QStringLiteral(".update-part"));
                QDir().mkpath(QFileInfo(target).absolutePath());
                restored = ::rename(QFile::encodeName(kept).constData(),
                                    QFile::encodeName(target).constData()) == 0 &&
                           restored;
            }
            if (!restored) {
                qCWarning(lcOnline) << "interrupted update: previous files not all put back";
                return QStringLiteral("上次的软件更新被中断，原文件未能全部恢复！\n请查看 %1")
                    .arg(backup);
            }
            qCWarning(lcOnline) << "an update installation was cut short; previous files restored";
            report = QStringLiteral(
                "上次的软件更新被中断，已恢复原版本。\n更新将在下次退出时重新安装。");
        } else {
            qCInfo(lcOnline) << "an update installation had completed; cleaning up";
            removeStaging(stagingDir());
            QFile::remove(folder + QLatin1String(kStagedVersionFile));
        }
        QDir(backup).removeRecursively();
        QFile::remove(addedFile);
        QFile::remove(stateFile);
    }
    QFile::remove(folder + QStringLiteral("AppDOld.list"));

    // The script's own account of the last installation.
    const QString logPath = deps_.programPath + QLatin1String(kUpdateLogSuffix);
    QFile log(logPath);
    if (log.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(log.read(64 * 1024));
        log.close();
        bool failed = false;
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            qCInfo(lcOnline).noquote() << "update script:" << line;
            if (line.contains(QLatin1String(" waiting for the station")))
                failed = false; // a later run
            else if (line.contains(QLatin1String(" failed: ")) ||
                     line.contains(QLatin1String(" gave up: ")))
                failed = true;
        }
        if (failed && report.isEmpty())
            report = QStringLiteral("上次的软件更新未能完成，仍为原版本。\n详情见 %1").arg(logPath);
        const QString old = logPath + QStringLiteral(".1");
        QFile::remove(old);
        QFile::rename(logPath, old);
    }

    // A staged update the last exit did not install waits for the next one.
    QFile staged(folder + QLatin1String(kStagedVersionFile));
    if (staged.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int version = staged.read(16).trimmed().toInt(&ok);
        if (ok && version > deps_.appVersion && QFileInfo(stagingDir()).isDir() &&
            !QDir(stagingDir()).isEmpty()) {
            deps_.service.AppUpdatePending = true;
            qCInfo(lcOnline).noquote()
                << "staged update" << versionText(version) << "is installed at the next exit";
        }
    }
    return report;
}

QString updateScriptText(const QString& programPath, const QString& newProgramPath,
                         const QString& scriptPath, qint64 pid, int waitSeconds) {
    const QString staging = withSlash(QFileInfo(newProgramPath).absolutePath());
    const QString folder = withSlash(QFileInfo(programPath).absolutePath());
    QString s;
    s +=
        QStringLiteral("#!/bin/sh\n"
                       "# Installs the station's staged update once the station has ended. Every\n"
                       "# file it replaces is copied aside first and the program goes in last, so\n"
                       "# a failure puts the previous files back; the station undoes a crash at\n"
                       "# its next start. What happens is written to the log.\n");
    s += QStringLiteral("pid=%1\n").arg(pid);
    s += QStringLiteral("program=") + shellQuoted(programPath) + QLatin1Char('\n');
    s += QStringLiteral("new=") + shellQuoted(newProgramPath) + QLatin1Char('\n');
    s += QStringLiteral("staging=") + shellQuoted(staging) + QLatin1Char('\n');
    s += QStringLiteral("folder=") + shellQuoted(folder) + QLatin1Char('\n');
    s += QStringLiteral("script=") + shellQuoted(scriptPath) + QLatin1Char('\n');
    s += QStringLiteral("log=") + shellQuoted(programPath + QLatin1String(kUpdateLogSuffix)) +
         QLatin1Char('\n');
    s += QStringLiteral("limit=%1\n").arg(waitSeconds);
    s += QStringLiteral(
        "backup=\"${folder}AppDOld/\"\n"
        "state=\"${folder}AppDOld.state\"\n"
        "added=\"${folder}AppDOld.added\"\n"
        "list=\"${folder}AppDOld.list\"\n"
        "say() { printf '%s %s\\n' \"$(date '+%Y-%m-%d %H:%M:%S')\" \"$*\" >>\"$log\"; }\n"
        "finish() { rm -f -- \"$list\" \"$script\"; exit \"$1\"; }\n"
        "rollback() {\n"
        "    say \"failed: $1; putting the previous files back\"\n"
        "    if [ -f \"$added\" ]; then\n"
        "        while IFS= read -r f; do rm -f -- \"$folder$f\" \"$folder$f.update-part\"; done "
        "<\"$added\"\n"
        "    fi\n"
        "    if [ -d \"$backup\" ] && (cd -- \"$backup\" && find . ! -type d -print) >\"$list\"; "
        "then\n"
        "        while IFS= read -r f; do\n"
        "            f=${f#./}\n"
        "            rm -f -- \"$folder$f.update-part\"\n"
        "            mv -f -- \"$backup$f\" \"$folder$f\" || { say \"failed: cannot put back $f\"; "
        "finish 1; }\n"
        "        done <\"$list\"\n"
        "    fi\n"
        "    rm -rf -- \"$backup\"\n"
        "    rm -f -- \"$added\" \"$state\"\n"
        "    say \"previous version kept; the update stays staged in $staging\"\n"
        "    finish 1\n"
        "}\n"
        "say \"waiting for the station (process $pid) to end\"\n"
        "start=$(date +%s)\n"
        "while kill -0 \"$pid\" 2>/dev/null; do\n"
        "    if [ $(($(date +%s) - start)) -ge \"$limit\" ]; then\n"
        "        say \"gave up: the station still ran after $limit s; the update stays staged in "
        "$staging\"\n"
        "        finish 1\n"
        "    fi\n"
        "    sleep 0.2 2>/dev/null || sleep 1\n"
        "done\n"
        "cd -- \"$staging\" 2>/dev/null || { say \"failed: no staging folder $staging\"; finish 1; "
        "}\n"
        "find . ! -type d -print >\"$list\" || { say \"failed: cannot list $staging\"; finish 1; "
        "}\n"
        "rm -rf -- \"$backup\"\n"
        "{ mkdir -p -- \"$backup\" && : >\"$added\" && echo copying >\"$state\"; } ||\n"
        "    rollback \"cannot prepare $backup\"\n"
        "while IFS= read -r f; do\n"
        "    f=${f#./}\n"
        "    if [ -e \"$folder$f\" ] || [ -L \"$folder$f\" ]; then\n"
        "        { mkdir -p -- \"$(dirname -- \"$backup$f\")\" && cp -p -- \"$folder$f\" "
        "\"$backup$f\"; } ||\n"
        "            rollback \"cannot keep a copy of $f\"\n"
        "    else\n"
        "        printf '%s\\n' \"$f\" >>\"$added\" || rollback \"cannot note $f\"\n"
        "    fi\n"
        "done <\"$list\"\n"
        "echo switching >\"$state\" || rollback \"cannot note the switch\"\n"
        "n=0\n"
        "while IFS= read -r f; do\n"
        "    f=${f#./}\n"
        "    [ \"$staging$f\" = \"$new\" ] && continue\n"
        "    { mkdir -p -- \"$(dirname -- \"$folder$f\")\" && cp -p -- \"$f\" "
        "\"$folder$f.update-part\" &&\n"
        "        mv -f -- \"$folder$f.update-part\" \"$folder$f\"; } || rollback \"cannot install "
        "$f\"\n"
        "    n=$((n + 1))\n"
        "done <\"$list\"\n"
        "if [ -f \"$new\" ]; then\n"
        "    { cp -p -- \"$new\" \"$program.update-part\" && chmod u+x -- \"$program.update-part\" "
        "&&\n"
        "        mv -f -- \"$program.update-part\" \"$program\"; } || rollback \"cannot install "
        "the program\"\n"
        "    n=$((n + 1))\n"
        "fi\n"
        "echo installed >\"$state\"\n"
        "rm -rf -- \"$backup\"\n"
        "rm -f -- \"$added\" \"${folder}AppDTemp.version\"\n"
        "find . -depth ! -name . -exec rm -rf -- {} + 2>/dev/null\n"
        "rm -f -- \"$state\"\n"
        "say \"installed: $n files\"\n"
        "finish 0\n");
    return s;
}

bool WriteUpdateScript(const QString& programPath, const QString& newProgramPath, qint64 pid) {
    const QString script = programPath + QStringLiteral(".sh");
    try {
        writeFileReplacing(
            script, updateScriptText(programPath, newProgramPath, script, pid).toUtf8(), true);
    } catch (const StationError& e) {
        qCWarning(lcOnline).noquote() << "update script not written:" << e.text();
        return false;
    }
    const bool started = startDetachedQuiet(QStringLiteral("/bin/sh"), {script});
    qCInfo(lcOnline).noquote() << "update script" << script
                               << (started ? "started" : "could not be started");
    return started;
}

bool startDetachedQuiet(const QString& program, const QStringList& arguments) {
    // Everything the children need is made before fork: after it, only calls that are safe in
    // the child of a threaded process.
    std::vector<std::string> words{QFile::encodeName(program).toStdString()};
    words.reserve(size_t(arguments.size()) + 1);
    for (const QString& a : arguments)
        words.push_back(QFile::encodeName(a).toStdString());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0)
            ::_exit(grandchild < 0 ? 1 : 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0)
            ::_exit(127);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const auto keep = static_cast<unsigned>(report[1]);
        if (keep > 3)
            ::close_range(3, keep - 1, 0);
        ::close_range(keep + 1, ~0U, 0);
        ::setpriority(PRIO_PROCESS, 0, 19);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &dfl, nullptr);
        ::execv(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

} // namespace qv
