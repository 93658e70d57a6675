#include "station.h"

#include "camera.h"
#include "card_reader.h"
#include "face_engine.h"
#include "frame_loop.h"

#include "core/device_files.h"
#include "core/errors.h"
#include "core/logging.h"
#include "records/recorder.h"
#include "records/records_database.h"

#include <QDir>
#include <QFile>

namespace qv {

Station::Station(StationContext& ctx, StationDisplay& display, RecordsDatabase& records,
                 SettingsStore& settingsStore, const WindowFlags& windows, QString machineId)
    : ctx_(ctx), display_(display), windows_(windows),
      attempt_([this] { return steady_.elapsed(); }), settingsStore_(settingsStore),
      records_(records),
      makeFrameSource_([](const QString& source) { return std::make_unique<Camera>(source); }) {
    steady_.start();
    attempt_.setEndHandler([this](const AttemptEnding& ending) { attemptEnded(ending); });
    serviceData_.MachineId = std::move(machineId);
}

const WindowFlags& Station::noWindow() {
    static const WindowFlags none;
    return none;
}

Station::~Station() {
    shutDown();
}

void Station::startUp(VoicePlayer& voice) {
    if (started_)
        return;
    started_ = true;
    voice_ = &voice;
    qCInfo(lcStation) << "start-up in" << ctx_.paths.workingDir;
    if (links_.hook)
        links_.hook->beforeRecords();

    endRequested_ = !records_.OpenRecordsDatabase();
    recorder_ =
        std::make_unique<VerificationRecorder>(records_.connection(), ctx_.clock, ctx_.settings);

    settingsStore_.LoadSettings(ctx_.settings);
    display_.showRecordingMode(ctx_.settings.Mode);

    devices_.RecomputeViewport = true;
    refreshCounters();
    if (!endRequested_)
        display_.showAllRecords();

    attempt_.clearPhotos();

    serviceData_.ComparisonCount = 0;
    if (!endRequested_ && links_.counter)
        guard(ctx_.prompter, [&] { serviceData_.ComparisonCount = links_.counter->readCount(); });

    if (links_.hook)
        links_.hook->afterCounters();

    startCardReader();
    startCamera();
    startEngine();
    createTicks();
}

void Station::shutDown() {
    if (!started_ || shutDown_)
        return;
    shutDown_ = true;
    qCInfo(lcStation) << "shutdown";
    attempt_.shutDown();
    settingsStore_.SaveSettings(ctx_.settings);
    if (records_.connection().isOpen() && links_.counter)
        guard(ctx_.prompter, [&] { links_.counter->writeCount(serviceData_.ComparisonCount); });

    if (links_.hook)
        links_.hook->beforeDevicesEnd();
    frameLoop_.reset();
    poller_.reset();
    if (engine_)
        engine_->endInstance();
    if (camera_)
        camera_->release();
    camera_.reset();
    if (reader_)
        reader_->unload();
    reader_.reset();

    attempt_.clearPhotos();
    if (engine_)
        engine_->UnloadFaceEngine();
    engine_.reset();
    recorder_.reset();
    const QString photo = QDir(ctx_.paths.cardPhotoDir()).filePath(QLatin1String(kCardPhotoFile));
    if (QFile::exists(photo))
        QFile::remove(photo);
}

CardPoller::TickResult Station::cardTick() {
    return poller_ ? poller_->tick() : CardPoller::TickResult::Skipped;
}

void Station::frameTick() {
    if (frameLoop_)
        frameLoop_->tick();
}

void Station::refreshCounters() {
    if (endRequested_ || !recorder_)
        return;
    if (guard(ctx_.prompter, [&] { recorder_->RefreshCounters(); }))
        display_.showCounters(recorder_->counterLine);
}

void Station::clearAllRecords(const std::function<void()>& relist) {
    if (endRequested_)
        return;
    records_.clearAllRecords(relist);
}

int Station::checkRoster(QString& message) {
    int result = 2;
    if (!guard(ctx_.prompter,
               [&] { result = recorder_->CheckRoster(attempt_.view().CurrentCard); }))
        return CardPoller::kRosterCheckFailed; // a fault of the station, not an unknown person
    message = recorder_->ResultMessage;
    return result;
}

QString Station::recordResult() {
    const AttemptState& st = attempt_.view();
    if (endRequested_ || !guard(ctx_.prompter, [&] {
            recorder_->RecordResult({st.CurrentCard, st.CardPhotoStream, st.FacePhotoStream});
        }))
        return {};
    if (!recorder_->counterLine.isEmpty())
        display_.showCounters(recorder_->counterLine);
    if (links_.results)
        guard(ctx_.prompter, [&] { links_.results->resultRecorded(); });
    return recorder_->ResultMessage;
}

// An ending is counted, recorded, shown and announced; an attempt abandoned at shutdown leaves no
// row.
void Station::attemptEnded(const AttemptEnding& ending) {
    if (!ending.recorded)
        return;
    ++serviceData_.ComparisonCount;
    if (recorder_)
        recorder_->lastRecorded.reset();
    const QString message = recordResult();
    review_.attemptEnded(ending, attempt_.view(),
                         recorder_ ? recorder_->lastRecorded : std::nullopt);
    if (voice_)
        showEnding(ending, message, display_, *voice_);
}

bool Station::submitReview(const ReviewDecision& decision) {
    if (endRequested_)
        return false;
    ManualReviews reviews(records_.connection(), ctx_.clock);
    if (!review_.submit(decision, reviews, ctx_.prompter))
        return false;
    if (links_.results)
        guard(ctx_.prompter, [&] { links_.results->resultRecorded(); });
    return true;
}

void Station::startCardReader() {
    reader_ = std::make_unique<CardReader>(ctx_.prompter, ctx_.paths.programDir);
    probeCardReader(*reader_, devices_);
}

void Station::startCamera() {
    camera_ = makeFrameSource_(settingsStore_.cameraSource());
    devices_.CameraOpen = camera_->open();
    if (!devices_.CameraOpen)
        ctx_.prompter.information("提示信息", "本机无可用相机！请检查设备连接！");
}

void Station::rosterChanged() {
    refreshCounters();
    display_.showAllRecords();
}

void Station::unloadEngine() {
    if (engine_)
        engine_->UnloadFaceEngine();
}

void Station::reloadEngine() {
    // At start-up the engine is loaded after the checks anyway.
    if (!engine_)
        return;
    DeviceState& st = devices_;
    if (links_.engineFiles)
        guard(ctx_.prompter, [&] { st.EngineFilesReady = links_.engineFiles->filesComplete(); });
    engine_->startUp(st, ctx_.prompter);
    qCInfo(lcDevice) << "engine reloaded: ready" << st.EngineReady;
}

void Station::startEngine() {
    DeviceState& st = devices_;
    EngineProvisioner* files = links_.engineFiles;
    st.EngineFilesReady = files == nullptr;
    if (!endRequested_ && files)
        guard(ctx_.prompter, [&] { files->recoverInstall(); });
    // At most two checks; missing files are fetched only with a reader and a camera to use them.
    for (int attempt = 0; files && attempt < 2 && !endRequested_; ++attempt) {
        bool complete = true;
        if (!guard(ctx_.prompter, [&] { complete = files->filesComplete(); }))
            break;
        st.EngineFilesReady = complete;
        if (st.EngineFilesReady || !st.ReaderConnected || !st.CameraOpen)
            break;
        bool fetched = false;
        guard(ctx_.prompter, [&] { fetched = files->fetchFiles(); });
        if (!fetched)
            ctx_.prompter.information("提示信息",
                                      "身份证核验组件自动更新失败！请确保网络连接正常！");
    }
    engine_ = std::make_unique<FaceEngine>(ctx_.paths);
    engine_->startUp(st, ctx_.prompter);
    // An older engine without landmarks: verifications go on as before, without the check.
    if (st.EngineReady && ctx_.settings.liveness && !engine_->providesLandmarks()) {
        qCWarning(lcDevice) << "face engine gives no landmarks: no liveness check this run";
        ctx_.prompter.information("提示信息",
                                  "人像识别引擎不支持活体检测，本次运行核验时不做活体检测！");
    }
    qCInfo(lcDevice) << "engine files ready" << st.EngineFilesReady << "loaded" << st.EngineLoaded
                     << "ready" << st.EngineReady;
}

void Station::createTicks() {
    poller_ = std::make_unique<CardPoller>(
        CardPoller::Deps{attempt_, devices_, [this] { return activity(); }, ctx_.settings, display_,
                         *voice_, ctx_.prompter, *reader_, engine_.get(), ctx_.paths.cardPhotoDir(),
                         [this](QString& message) { return checkRoster(message); }});
    frameLoop_ = std::make_unique<FrameLoop>(
        FrameLoop::Deps{attempt_, devices_, [this] { return activity(); }, ctx_.settings, display_,
                        *voice_, *camera_, engine_.get(), [this] { return steady_.elapsed(); }});
}

} // namespace qv
