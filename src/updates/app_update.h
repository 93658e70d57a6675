#pragma once

#include "core/prompter.h"
#include "core/version.h"
#include "online/service_state.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace qv {

// What the application update window is given: the version line and the archive's address. It
// downloads "appexe.zip" (and its signature, "appexe.zip.sig") into the working folder and
// answers true when it closed with OK, that is after a complete, checked download.
struct AppDownloadRequest {
    QString versionText; // Label_Version
    QString url;         // untrimmed, as offered
};

// The self-update of the program: offer, download, stage; the script that installs the staged
// files once the station has ended is started by the exit question (WriteUpdateScript).
class AppUpdate {
public:
    static constexpr const char* kArchiveName = "appexe.zip";
    static constexpr const char* kSignatureSuffix = ".sig";
    static constexpr const char* kStagingFolder = "AppDTemp/";
    static constexpr const char* kProgramEntry = "quorvant"; // compared in lower case
    // Beside the program: the staged version (tenths), the script's log, and the install's
    // copies of the files it replaces with the state of the switch.
    static constexpr const char* kStagedVersionFile = "AppDTemp.version";
    static constexpr const char* kBackupFolder = "AppDOld/";
    static constexpr const char* kStateFile = "AppDOld.state";
    static constexpr const char* kAddedFile = "AppDOld.added";

    struct Deps {
        Prompter& prompter;
        ServiceState& service; // offers in, AppUpdatePending out
        int32_t appVersion = Version::program().tenths();
        QString programPath; // the running program's full path
        QString workingDir;  // where the download leaves the archive
        QString updatePublicKey;
        std::function<bool(const AppDownloadRequest&)> runDownloadWindow;
        // Installed by the package manager: the program folder is never rewritten; an update
        // comes through the package manager, which the operator is told instead.
        bool packageManaged = false;
    };

    explicit AppUpdate(Deps deps) : deps_(std::move(deps)) {}

    void CheckAppUpdate();
    // The box that stands for the download when the package manager owns the program.
    static QString packageManagerText(int32_t appVersion, int32_t offeredVersion);
    // Stages every entry of the archive; true when at least one file was staged. An archive
    // that is no valid zip, carries an unsafe name or a signature that does not verify stages
    // nothing.
    bool UnpackAppUpdate();

    // At start-up, before anything else: an installation that a crash cut short is undone (the
    // files it replaced come back from their copies; when it had completed, only the cleaning
    // is finished), the script's log goes to the journal, and an update still staged and newer
    // than the running version is set pending again, so the next exit installs it. Returns a
    // text for the operator when the last installation did not complete, else empty.
    QString recoverAtStart();

    QString stagingDir() const;     // program folder + "AppDTemp/"
    QString newProgramPath() const; // staging folder + the running program's file name
    static QString stagedProgramPath(const QString& programPath);

    // "V%.1f" of a version in tenths.
    static QString versionText(int32_t tenths);

private:
    QString archivePath() const;

    Deps deps_;
};

inline constexpr const char* kUpdateLogSuffix = ".update.log";

// The script that installs a staged update: a POSIX sh script waiting (at most `waitSeconds`)
// for process `pid` to end, then copying aside every file the update replaces, putting each
// staged file in place in one step (copy beside it, rename over it), the program last, emptying
// the staging folder and deleting itself. A failure puts the copies back and leaves the update
// staged; when the wait runs out everything stays staged. Each outcome is appended to the log
// (program path + kUpdateLogSuffix).
QString updateScriptText(const QString& programPath, const QString& newProgramPath,
                         const QString& scriptPath, qint64 pid, int waitSeconds = 120);

// Writes the script beside the program (program path + ".sh", replacing an older one) and starts
// it detached: own session, lowest CPU priority, standard streams on /dev/null, no descriptor
// but those, never waited for. `pid` is the process it waits for (the station's own). False
// when it could not be written or started; nothing is reported then, the files stay staged.
bool WriteUpdateScript(const QString& programPath, const QString& newProgramPath, qint64 pid);

// Starts `program` with `arguments` as a detached process as described above. True when the
// process was started.
bool startDetachedQuiet(const QString& program, const QStringList& arguments);

} // namespace qv
