#include "app_update.h"

#include "core/errors.h"
#include "core/logging.h"
#include "update_package.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <cerrno>
#include <csignal>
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

QByteArray readWhole(const QString& path, bool* ok) {
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    return *ok ? f.readAll() : QByteArray();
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
    return QStringLiteral("V") + QString::number(double(tenths) / 10.0, 'f', 1);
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

void AppUpdate::CheckAppUpdate() {
    const ServiceState& s = deps_.service;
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
    bool readOk = false;
    const QByteArray zip = readWhole(archive, &readOk);
    QString reason = QStringLiteral("cannot read the archive");
    std::optional<UpdatePackage> package;
    if (readOk)
        package = UpdatePackage::read(zip, &reason);
    if (package) {
        // The download checked it already; the file may have been swapped on disk since.
        bool sigOk = false;
        const QByteArray signature = readWhole(signaturePath, &sigOk);
        if (!sigOk || !verifyUpdateSignature(zip, signature, deps_.updatePublicKey)) {
            package.reset();
            reason = QStringLiteral("the signature does not verify");
        }
    }
    if (!package) {
        qCWarning(lcOnline).noquote() << "application update refused:" << reason;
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
            writeFileReplacing(program ? newProgramPath() : staging + entry.name, entry.data,
                               program);
        }
    } catch (const StationError& e) {
        // Half a version is never installed.
        removeStaging(staging);
        deps_.service.AppUpdatePending = false;
        qCWarning(lcOnline).noquote() << "application update not staged:" << e.text();
        deps_.prompter.error(QStringLiteral("更新出错"), e.text());
        return false;
    }
    deps_.service.AppUpdatePending = true;
    qCInfo(lcOnline).noquote() << "application update staged:" << package->entries().size()
                               << "files in" << staging;
    return true;
}

QString updateScriptText(const QString& programPath, const QString& newProgramPath,
                         const QString& scriptPath, qint64 pid, int waitSeconds) {
    const QString staging = withSlash(QFileInfo(newProgramPath).absolutePath());
    const QString folder = withSlash(QFileInfo(programPath).absolutePath());
    QString s;
    s += QStringLiteral("#!/bin/sh\n"
                        "# Installs the station's staged update once the station has ended.\n");
    s += QStringLiteral("pid=%1\n").arg(pid);
    s += QStringLiteral("program=") + shellQuoted(programPath) + QLatin1Char('\n');
    s += QStringLiteral("new=") + shellQuoted(newProgramPath) + QLatin1Char('\n');
    s += QStringLiteral("staging=") + shellQuoted(staging) + QLatin1Char('\n');
    s += QStringLiteral("folder=") + shellQuoted(folder) + QLatin1Char('\n');
    s += QStringLiteral("script=") + shellQuoted(scriptPath) + QLatin1Char('\n');
    s += QStringLiteral("limit=%1\n").arg(waitSeconds);
    s += QStringLiteral(
        "start=$(date +%s)\n"
        "while kill -0 \"$pid\" 2>/dev/null; do\n"
        "    if [ $(($(date +%s) - start)) -ge \"$limit\" ]; then\n"
        "        rm -f -- \"$script\"\n"
        "        exit 1\n"
        "    fi\n"
        "    sleep 0.2 2>/dev/null || sleep 1\n"
        "done\n"
        "if [ -f \"$new\" ]; then\n"
        "    part=\"$program.update-part\"\n"
        "    if cp -p -- \"$new\" \"$part\" && chmod u+x -- \"$part\" &&\n"
        "        mv -f -- \"$part\" \"$program\"; then\n"
        "        rm -f -- \"$new\"\n"
        "    else\n"
        "        rm -f -- \"$part\" \"$script\"\n"
        "        exit 1\n"
        "    fi\n"
        "fi\n"
        "if cd -- \"$staging\" 2>/dev/null; then\n"
        "    find . ! -type d -exec sh -c '\n"
        "        folder=$1\n"
        "        shift\n"
        "        for f do\n"
        "            mkdir -p -- \"$folder/${f%/*}\" && mv -f -- \"$f\" \"$folder/$f\"\n"
        "        done' sh \"$folder\" {} +\n"
        "    find . -depth -type d ! -name . -exec rmdir -- {} \\; 2>/dev/null\n"
        "fi\n"
        "rm -f -- \"$script\"\n");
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
