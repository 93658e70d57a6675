#pragma once

#include <QDir>
#include <QString>

namespace qv {

// Where the station finds its files: the settings and run-time libraries sit in the program
// folder, the data files (database, photo.bmp, help.pdf, engine files) in the working folder.
struct StationPaths {
    QString programDir;  // folder of the running executable
    QString programName; // executable's base name, "quorvant"
    QString workingDir;  // current directory at start-up

    QString inProgram(const QString& name) const { return QDir(programDir).filePath(name); }
    QString inWorking(const QString& name) const { return QDir(workingDir).filePath(name); }
    QString settingsFile() const { return inProgram(programName + ".ini"); }

    static StationPaths fromApplication(); // needs a QCoreApplication
};

} // namespace qv
