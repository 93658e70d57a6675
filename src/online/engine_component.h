#pragma once

#include "update_download.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace qv {

class Clock;
class Database;
class HttpTransport;
class Prompter;
struct ServiceState;

// The archive check of both downloads: a readable zip whose names are all safe, signed with the
// maker's key (Base64 of the Ed25519 public key).
std::function<bool(const QByteArray& archive, const QByteArray& signature)>
signedArchiveCheck(const QString& publicKey);

// Engine files are the archive entries whose extension is ".so", without regard to case.
bool isEngineFileEntry(const QString& entryName);

// Keeps the engine's file set current from the service: the offer, the download window, and
// the installation, which checks the archive before it touches anything and puts the previous
// set back when installing fails half-way.
class EngineComponentUpdate {
public:
    static constexpr const char* kArchiveName = "dllskd.zip";
    static constexpr const char* kDefaultVersion = "V2.0";

    struct Deps {
        Database& db;
        Prompter& prompter;
        const Clock& clock;
        QString workingDir;
        ServiceState& service;
        // QueryService with an action word; throws as the service client does.
        std::function<bool(const QString& action)> queryService;
        DownloadWindows* windows = nullptr;
        HttpTransport* transport = nullptr;
        QString publicKey;
        // Ends the engine instance and unloads the library before its files change.
        std::function<void()> releaseEngine;
    };

    explicit EngineComponentUpdate(Deps deps) : deps_(std::move(deps)) {}

    // 1 when the update failed or was cancelled, 0 otherwise (done, or nothing on offer).
    int UpdateEngineComponent(bool manual);
    // Moves the engine files of the libs rows into keepDir (deleted when keepDir is empty) and
    // deletes the rows. Returns the names of the files it moved.
    QStringList RemoveEngineFiles(const QString& keepDir = {});
    // Installs the saved archive; true when it did. Nothing changes unless the archive is a
    // signed, readable zip with at least one engine file.
    bool InstallEngineComponent();

    QString archivePath() const;
    QString keepDir() const;

private:
    Deps deps_;
};

} // namespace qv
