#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

namespace qv {

// Where the station finds its files. Run from a program folder of its own (the build's bin/, a
// copied folder) the settings, key files and run-time libraries sit in the program folder and the
// data files (database, photo.bmp, help.pdf, engine files) in the working folder. Installed by
// the package manager the program folder is read-only: settings and key files move into the
// working folder, which is then each operator's own.
struct StationPaths {
    QString programDir;     // folder of the running executable
    QString programName;    // executable's base name, "quorvant"
    QString workingDir;     // current directory at start-up, or the operator's data folder
    bool installed = false; // the program folder belongs to the package manager

    QString inProgram(const QString& name) const { return QDir(programDir).filePath(name); }
    QString inWorking(const QString& name) const { return QDir(workingDir).filePath(name); }
    // Settings, key files and the help runtime's cache.
    QString configDir() const { return installed ? workingDir : programDir; }
    QString inConfig(const QString& name) const { return QDir(configDir()).filePath(name); }
    QString settingsFile() const { return inConfig(programName + ".ini"); }
    // Where the reader library leaves photo.bmp: beside the program where it may write there.
    QString cardPhotoDir() const { return installed ? workingDir : programDir; }

    // The folders of the running program: a working folder named by `--data-dir DIR` among
    // `arguments` or by $QUORVANT_DATA_DIR; else, installed, $XDG_DATA_HOME/quorvant (default
    // ~/.local/share/quorvant); else the current directory.
    static StationPaths forProgram(const QString& executable, const QStringList& arguments);
    static StationPaths fromApplication(); // needs a QCoreApplication
    // The station's folders for a tool beside the station program (named by $QUORVANT_DATA_DIR
    // only); needs a QCoreApplication.
    static StationPaths forStationTool();
};

inline constexpr const char* kDataDirSwitch = "--data-dir";
inline constexpr const char* kDataDirVariable = "QUORVANT_DATA_DIR";

// Readies the working folder and makes it the current directory: created owner-only when
// missing; installed, the packaged engine files and the guide are linked into it where it has
// none of its own (a component update replaces a link by real files, which then win), so the
// station, the engine and the reader find everything where they look. Throws StationError with
// the folder and the reason when it cannot be made or entered.
void prepareWorkingFolder(const StationPaths& paths);

} // namespace qv
