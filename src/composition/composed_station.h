#pragma once

#include "online/service_state.h"
#include "station/station.h"
#include "station/station_links.h"

#include <QString>
#include <memory>

namespace qv {

class CentralSync;
class DownloadWindows;
class EngineComponentUpdate;
class HttpTransport;
class ServiceClient;
class WaitingIndicator;

// The station with its surroundings: owns the Station and, around it, the service client, the
// comparison counter's store, the engine files and their update, the application update and
// the link to the hall server. It implements the station's links, so the start-up and shutdown
// steps run in the station's one order, and answers the windows' requests that concern the
// surroundings.
class ComposedStation final : private StartUpHook,
                              private CounterStore,
                              private EngineProvisioner,
                              private ResultOutlet {
public:
    // Gives the station the machine's id as it is made. `windows`: as for Station.
    ComposedStation(StationContext& ctx, StationDisplay& display,
                    const WindowFlags& windows = Station::noWindow());
    ~ComposedStation() override;
    ComposedStation(const ComposedStation&) = delete;
    ComposedStation& operator=(const ComposedStation&) = delete;

    Station& station() { return *station_; }
    // The one records connection and the settings file, shared by the station, the records page,
    // the service, the updates and the hall link; open from start-up until this object ends.
    RecordsDatabase& records() { return *records_; }
    SettingsStore& settingsStore() { return settingsStore_; }

    // The HTTP client of the service queries and the downloads (default: Qt Network) and the
    // waiting window shown around the queries; both before startUp.
    void setTransport(HttpTransport* transport) { transport_ = transport; }
    void setWaitingIndicator(WaitingIndicator* waiting) { waiting_ = waiting; }
    // The download windows the updates show (the application's); without them no archive is
    // fetched. Before startUp.
    void setDownloadWindows(DownloadWindows* windows) { downloadWindows_ = windows; }
    // The program that tries a new engine set before it is installed (default:
    // quorvant-engine-check in the program folder).
    void setEngineCheckProgram(const QString& path) { engineCheckProgram_ = path; }

    void startUp(VoicePlayer& voice) { station_->startUp(voice); }
    // The station's shutdown, then the records file is closed.
    void shutDown();

    // One service query; false without one (before start-up). Throws as ServiceClient does.
    bool queryService(const QString& action);
    ServiceState& service() { return service_; }
    // The engine component update; 1 when it failed or was cancelled. Throws as the service
    // client does.
    int updateEngineComponent(bool manual);
    // The application update: offer, download window, staging beside `programPath`, the running
    // program file that the update replaces at the exit.
    void checkAppUpdate(const QString& programPath);
    // The running program's path in the program folder (the file an update replaces).
    QString runningProgramPath() const;
    // The HTTP client of the service and the downloads (after startUp).
    HttpTransport* transport() { return transport_; }
    // The maker's public key that update archives must be signed with (after startUp).
    QString updatePublicKey();
    // The link to the hall's central server; null when section CENTRAL sets no URL.
    CentralSync* central() { return central_.get(); }

private:
    // StartUpHook
    void beforeRecords() override;
    void afterCounters() override;
    void beforeDevicesEnd() override;
    // CounterStore
    int64_t readCount() override;
    void writeCount(int64_t count) override;
    // EngineProvisioner
    void recoverInstall() override;
    bool filesComplete() override;
    bool fetchFiles() override;
    // ResultOutlet
    void resultRecorded() override;

    void startService();
    void startCentral();
    EngineComponentUpdate componentUpdate();
    void tryEngine(const QString& folder) const;

    StationContext& ctx_;
    const QString machineId_;
    SettingsStore settingsStore_;
    std::unique_ptr<RecordsDatabase> records_;
    std::unique_ptr<Station> station_;
    ServiceState service_;
    std::unique_ptr<HttpTransport> ownTransport_;
    HttpTransport* transport_ = nullptr;
    WaitingIndicator* waiting_ = nullptr;
    DownloadWindows* downloadWindows_ = nullptr;
    QString engineCheckProgram_;
    std::unique_ptr<ServiceClient> serviceClient_;
    std::unique_ptr<CentralSync> central_;
};

} // namespace qv
