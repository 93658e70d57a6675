#pragma once

#include "update_download.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace qv {

class Clock;
class Database;
class HttpTransport;
class Prompter;
struct ServiceState;

// The archive check of both downloads: the maker's signed manifest (key: Base64 of the Ed25519
// public key) for this kind and exactly this archive, a readable zip whose names are all safe.
// For the application the signed version must be `offeredAppVersion` (tenths).
std::function<bool(const QByteArray& archive, const QByteArray& manifest)>
signedArchiveCheck(const QString& publicKey, UpdateKind kind, int offeredAppVersion = 0);

// Refuses an update when the station has no maker's key to check it with: the box and the
// journal line; true when a key is configured.
bool updateKeyConfigured(const QString& publicKey, Prompter& prompter);

// Engine files are the archive entries whose extension is ".so", without regard to case.
bool isEngineFileEntry(const QString& entryName);

// Keeps the engine's file set current from the service: the offer, the download window, and
// the installation. The new set is written into ".engine-next" and tried there before anything
// changes; the switch is recorded in ".engine-install.json" first, so that a failure puts the
// previous set back at once and a crash is finished or undone at the next start
// (recoverEngineInstall).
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
        // Loads and initialises the engine with the companions of a folder, apart from the
        // running station; throws StationError with the reason when they do not work. Unset:
        // not tried.
        std::function<void(const QString& folder)> tryEngine;
        // Loads the engine again after the previous set was put back.
        std::function<void()> reloadEngine;
        // Called after every step that changes the disk; tests stop the installation there as a
        // crash would (by throwing something that is no std::exception).
        std::function<void(const QString& step)> stepDone;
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

    // At start-up, before the engine files are checked: an installation that a crash cut short
    // is finished when its rows were committed, else undone. True when there was one.
    bool recoverEngineInstall();

    QString archivePath() const;
    QString keepDir() const;
    QString nextDir() const;
    QString markerPath() const;

private:
    struct Switch;
    void undoSwitch(const Switch& sw);
    void finishSwitch(const Switch& sw);
    void step(const QString& name) const;

    Deps deps_;
};

} // namespace qv
