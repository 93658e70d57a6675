#pragma once

#include "attempt.h"
#include "card_poller.h"
#include "review_offer.h"
#include "station_activity.h"
#include "station_context.h"
#include "station_links.h"
#include "station_state.h"

#include "settings/settings_store.h"

#include <QElapsedTimer>
#include <functional>
#include <memory>

namespace qv {

class Camera;
class CardReader;
class FaceEngine;
class FrameLoop;
class FrameSource;
class RecordsDatabase;
class VerificationRecorder;

// The station without its windows: owns settings, records, recorder, reader, poller, camera,
// frame loop and engine, runs the start-up and shutdown sequences, and does the work of the two
// ticks. It speaks to the screen only through StationDisplay, to the operator only through the
// Prompter, and to its surroundings (service, updates, hall server) only through StationLinks;
// the main window owns the timers and the controls.
class Station {
public:
    // Makes the frame source for a camera setting; tests put in sources of their own.
    using FrameSourceFactory = std::function<std::unique_ptr<FrameSource>(const QString& source)>;

    // `records` and `settingsStore`: the records file and the settings file, which the composition
    // owns and others share; the station opens, reads and writes them but never closes them.
    // `windows`: the flags of the window that shows this station (none for a station without one);
    // `machineId`: this machine's identity, which the records and the surroundings key on.
    Station(StationContext& ctx, StationDisplay& display, RecordsDatabase& records,
            SettingsStore& settingsStore, const WindowFlags& windows = noWindow(),
            QString machineId = {});
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    void setFrameSourceFactory(FrameSourceFactory factory) {
        makeFrameSource_ = std::move(factory);
    }
    // Before startUp.
    void setLinks(StationLinks links) { links_ = links; }
    // The window that runs the service query and the exchange; none: neither ever runs.
    void setOutsideWork(const OutsideWork* outside) { outside_ = outside; }

    // What the station is doing now: the one rule of pausing and of being busy.
    StationActivity activity() const {
        return StationActivity::of(attempt_.view(), windows_, outside_);
    }

    // The start-up steps after the voice prompts: database, settings, counters (and the listing,
    // through the display), comparison counter, the surroundings (service query, hall server),
    // reader, camera, engine files and engine, ticks.
    // Every step runs; endRequested() tells whether the program must end afterwards.
    void startUp(VoicePlayer& voice);
    // The shutdown sequence; runs once, also when start-up did not finish.
    void shutDown();
    bool endRequested() const { return endRequested_; }
    bool started() const { return started_; }

    // One tick of each timer; the caller switches its timer off around the call.
    CardPoller::TickResult cardTick();
    void frameTick();

    // Recounts the counters and shows them; a database fault is reported and changes nothing.
    void refreshCounters();

    // True while an attempt runs: what changes the roster waits until it has ended.
    bool attemptRunning() const { return attempt_.running(); }
    // The roster changed from outside: counters and listing shown again.
    void rosterChanged();
    // Around an engine file update: the engine ended and unloaded before its files change, and
    // loaded again afterwards (not before start-up has loaded it).
    void unloadEngine();
    void reloadEngine();
    // The clear command; relist shows the full listing again. A database fault reaches the
    // caller's guard.
    void clearAllRecords(const std::function<void()>& relist);

    // "人工核验": the refused result on offer now (none: no button), the name given last, and
    // the decision, confirmed and stored (true) or not. A fault of the file reaches the caller.
    std::optional<ReviewCase> reviewOffered() const {
        return review_.offered(attempt_, ctx_.settings.review);
    }
    const QString& reviewOperator() const { return review_.operatorName(); }
    bool submitReview(const ReviewDecision& decision);

    // The window's video panel changed size: the next frame computes its viewport anew.
    void videoPanelResized() { devices_.RecomputeViewport = true; }

    static const WindowFlags& noWindow();

    StationContext& context() { return ctx_; }
    // The parts of the state this station owns, for everyone else to read.
    const AttemptState& attempt() const { return attempt_.view(); }
    const Attempt& attemptMachine() const { return attempt_; }
    const DeviceState& devices() const { return devices_; }
    const ServiceData& serviceData() const { return serviceData_; }
    StationSettings& settings() { return ctx_.settings; }
    FaceEngine* engine() { return engine_.get(); }

private:
    friend struct StateTestAccess; // tests set up states no device of theirs reaches

    int checkRoster(QString& message);
    QString recordResult();
    void attemptEnded(const AttemptEnding& ending);
    void startCardReader();
    void startCamera();
    void startEngine();
    void createTicks();

    StationContext& ctx_;
    StationDisplay& display_;
    const WindowFlags& windows_;
    QElapsedTimer steady_;
    Attempt attempt_;
    ReviewOffer review_;
    DeviceState devices_;
    ServiceData serviceData_;
    VoicePlayer* voice_ = nullptr;
    SettingsStore& settingsStore_;
    RecordsDatabase& records_;
    FrameSourceFactory makeFrameSource_;
    std::unique_ptr<VerificationRecorder> recorder_;
    std::unique_ptr<FaceEngine> engine_;
    std::unique_ptr<CardReader> reader_;
    std::unique_ptr<CardPoller> poller_;
    std::unique_ptr<FrameSource> camera_;
    std::unique_ptr<FrameLoop> frameLoop_;
    StationLinks links_;
    const OutsideWork* outside_ = nullptr;
    bool started_ = false;
    bool shutDown_ = false;
    bool endRequested_ = false;
};

} // namespace qv
