#pragma once

#include "card_poller.h"
#include "station_context.h"

#include "online/service_state.h"
#include "settings/settings_store.h"

#include <functional>
#include <memory>

namespace qv {

class Camera;
class CardReader;
class FaceEngine;
class FrameLoop;
class FrameSource;
class HttpTransport;
class ServiceClient;
class WaitingIndicator;
class DownloadWindows;
class EngineComponentUpdate;
class RecordsDatabase;
class VerificationRecorder;
class CentralSync;

// The station without its windows: owns settings, records, recorder, reader, poller, camera,
// frame loop and engine, runs the start-up and shutdown sequences, and does the work of the two
// ticks. It speaks to the screen only through StationDisplay and to the operator only through
// the Prompter; the main window owns the timers and the controls.
class Station {
public:
    // Makes the frame source for a camera setting; tests put in sources of their own.
    using FrameSourceFactory = std::function<std::unique_ptr<FrameSource>(const QString& source)>;

    Station(StationContext& ctx, StationDisplay& display);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    void setFrameSourceFactory(FrameSourceFactory factory) {
        makeFrameSource_ = std::move(factory);
    }
    // The HTTP client of the service queries (default: Qt Network) and the waiting window shown
    // around them; both before startUp.
    void setTransport(HttpTransport* transport) { transport_ = transport; }
    void setWaitingIndicator(WaitingIndicator* waiting) { waiting_ = waiting; }
    // The download windows the component update shows (the application's); without them no
    // archive is fetched. Before startUp.
    void setDownloadWindows(DownloadWindows* windows) { downloadWindows_ = windows; }
    // The program that tries a new engine set before it is installed (default:
    // quorvant-engine-check in the program folder).
    void setEngineCheckProgram(const QString& path) { engineCheckProgram_ = path; }

    // The start-up steps after the voice prompts: database, settings, counters (and the listing,
    // through the display), comparison counter, the service query, reader, camera, engine files
    // and engine, ticks.
    // Every step runs; endRequested() tells whether the program must end afterwards.
    void startUp(VoicePlayer& voice);
    // The shutdown sequence; runs once, also when start-up did not finish.
    void shutDown();
    bool endRequested() const { return endRequested_; }

    // One tick of each timer; the caller switches its timer off around the call.
    CardPoller::TickResult cardTick();
    void frameTick();

    // Recounts the counters and shows them; a database fault is reported and changes nothing.
    void refreshCounters();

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
    // The clear command; relist shows the full listing again. A database fault reaches the
    // caller's guard.
    void clearAllRecords(const std::function<void()>& relist);

    StationContext& context() { return ctx_; }
    StationState& state() { return ctx_.state; }
    StationSettings& settings() { return ctx_.settings; }
    SettingsStore& settingsStore() { return settingsStore_; }
    RecordsDatabase& records() { return *records_; }
    FaceEngine* engine() { return engine_.get(); }
    // The link to the hall's central server; null when section CENTRAL sets no URL.
    CentralSync* central() { return central_.get(); }

private:
    int checkRoster(QString& message);
    QString recordResult();
    void startCardReader();
    void startCamera();
    void startEngine();
    void recoverAppUpdate();
    EngineComponentUpdate componentUpdate();
    void tryEngine(const QString& folder) const;
    void reloadEngine();
    void createTicks();
    void startService();
    void startCentral();

    StationContext& ctx_;
    StationDisplay& display_;
    VoicePlayer* voice_ = nullptr;
    SettingsStore settingsStore_;
    FrameSourceFactory makeFrameSource_;
    std::unique_ptr<RecordsDatabase> records_;
    std::unique_ptr<VerificationRecorder> recorder_;
    std::unique_ptr<FaceEngine> engine_;
    std::unique_ptr<CardReader> reader_;
    std::unique_ptr<CardPoller> poller_;
    std::unique_ptr<FrameSource> camera_;
    std::unique_ptr<FrameLoop> frameLoop_;
    ServiceState service_;
    std::unique_ptr<HttpTransport> ownTransport_;
    HttpTransport* transport_ = nullptr;
    WaitingIndicator* waiting_ = nullptr;
    DownloadWindows* downloadWindows_ = nullptr;
    QString engineCheckProgram_;
    std::unique_ptr<ServiceClient> serviceClient_;
    std::unique_ptr<CentralSync> central_;
    bool started_ = false;
    bool shutDown_ = false;
    bool endRequested_ = false;
};

} // namespace qv
