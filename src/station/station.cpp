#include "station.h"

#include "camera.h"
#include "card_reader.h"
#include "face_engine.h"
#include "frame_loop.h"

#include "central/central_sync.h"
#include "core/errors.h"
#include "core/logging.h"
#include "online/app_update.h"
#include "online/comparison_counter.h"
#include "online/engine_component.h"
#include "online/engine_files.h"
#include "online/machine_id.h"
#include "online/qt_http_transport.h"
#include "online/service_client.h"
#include "records/recorder.h"
#include "records/records_database.h"

#include "core/device_files.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace qv {

Station::Station(StationContext& ctx, StationDisplay& display)
    : ctx_(ctx), display_(display), settingsStore_(ctx.paths.settingsFile(), ctx.prompter),
      makeFrameSource_([](const QString& source) { return std::make_unique<Camera>(source); }) {
    ctx_.state.MachineId = MachineId();
    // The connection exists from the start (the records page holds it); start-up opens it.
    records_ =
        std::make_unique<RecordsDatabase>(ctx_.prompter, ctx_.clock, ctx_.paths,
                                          DatabaseKey::resolve(ctx_.paths), ctx_.state.MachineId);
}

Station::~Station() {
    shutDown();
}

void Station::startUp(VoicePlayer& voice) {
    if (started_)
        return;
    started_ = true;
    voice_ = &voice;
    StationState& st = ctx_.state;
    qCInfo(lcStation) << "start-up in" << ctx_.paths.workingDir;
    recoverAppUpdate();

    endRequested_ = !records_->OpenRecordsDatabase();
    recorder_ =
        std::make_unique<VerificationRecorder>(records_->connection(), ctx_.clock, ctx_.settings);

    settingsStore_.LoadSettings(ctx_.settings);
    display_.showRecordingMode(ctx_.settings.Mode);

    st.RecomputeViewport = true;
    refreshCounters();
    if (!endRequested_)
        display_.showAllRecords();

    st.CardPhotoStream.clear();
    st.FacePhotoStream.clear();

    st.ComparisonCount = 0;
    if (!endRequested_)
        guard(ctx_.prompter, [&] {
            st.ComparisonCount = ReadComparisonCount(records_->connection(), st.MachineId);
        });

    startService();
    startCentral();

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
    StationState& st = ctx_.state;
    settingsStore_.SaveSettings(ctx_.settings);
    if (records_->connection().isOpen())
        guard(ctx_.prompter, [&] {
            WriteComparisonCount(records_->connection(), st.MachineId, st.ComparisonCount);
        });

    central_.reset(); // unacknowledged results wait in the records file for the next start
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

    st.CardPhotoStream.clear();
    st.FacePhotoStream.clear();
    if (engine_)
        engine_->UnloadFaceEngine();
    engine_.reset();
    recorder_.reset();
    // Closed, not destroyed: the records page keeps its reference until the window goes.
    records_->connection().close();
    const QString photo = ctx_.paths.inWorking("photo.bmp");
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
    records_->clearAllRecords(relist);
}

int Station::checkRoster(QString& message) {
    int result = 2;
    if (!guard(ctx_.prompter, [&] { result = recorder_->CheckRoster(ctx_.state.CurrentCard); }))
        return CardPoller::kRosterCheckFailed; // a fault of the station, not an unknown person
    message = recorder_->ResultMessage;
    return result;
}

QString Station::recordResult() {
    const StationState& st = ctx_.state;
    if (endRequested_ || !guard(ctx_.prompter, [&] {
            recorder_->RecordResult({st.CurrentCard, st.CardPhotoStream, st.FacePhotoStream});
        }))
        return {};
    if (!recorder_->counterLine.isEmpty())
        display_.showCounters(recorder_->counterLine);
    if (central_)
        guard(ctx_.prompter, [&] { central_->resultRecorded(); });
    return recorder_->ResultMessage;
}

void Station::startCentral() {
    if (endRequested_)
        return;
    CentralSettings settings =
        CentralSettings::load(settingsStore_.file(), ctx_.paths, ctx_.state.MachineId);
    if (!settings.enabled())
        return;
    // The station works on without the hall; a refused key file is said once, loudly.
    if (!settings.key.refusal.isEmpty())
        ctx_.prompter.warning(QStringLiteral("提示信息"), settings.key.refusal);
    central_ = std::make_unique<CentralSync>(
        records_->connection(), std::move(settings),
        CentralSync::Options{.attemptRunning = [this] { return ctx_.state.Comparing; },
                             .prompter = &ctx_.prompter});
    QObject::connect(central_.get(), &CentralSync::rosterApplied, central_.get(), [this] {
        refreshCounters();
        display_.showAllRecords();
    });
    guard(ctx_.prompter, [&] { central_->start(); });
}

void Station::startService() {
    if (!transport_) {
        ownTransport_ = std::make_unique<QtHttpTransport>();
        transport_ = ownTransport_.get();
    }
    ServiceSettings settings = ServiceSettings::load(settingsStore_.file(), ctx_.paths);
    if (!settings.keyRefusal.isEmpty()) {
        // The key file the operator set is not used, nor any other key: offline for this run.
        ctx_.prompter.error(QStringLiteral("错误信息"), settings.keyRefusal);
        return;
    }
    serviceClient_ = std::make_unique<ServiceClient>(
        ServiceClient::Deps{*transport_, ctx_.prompter, service_, ctx_.state.ComparisonCount,
                            ctx_.state.MachineId, waiting_},
        std::move(settings));
    qCInfo(lcOnline).noquote() << "service" << serviceClient_->settings().baseUrl.toDisplayString()
                               << "key from" << serviceClient_->settings().keySource;
    // A malformed answer abandons the start-up query only; start-up goes on.
    guard(ctx_.prompter, [&] { serviceClient_->queryAtStartUp(); });
}

void Station::startCardReader() {
    reader_ = std::make_unique<CardReader>(ctx_.prompter, ctx_.paths.programDir);
    probeCardReader(*reader_, ctx_.state);
}

void Station::startCamera() {
    camera_ = makeFrameSource_(settingsStore_.cameraSource());
    ctx_.state.CameraOpen = camera_->open();
    if (!ctx_.state.CameraOpen)
        ctx_.prompter.information("提示信息", "本机无可用相机！请检查设备连接！");
}

bool Station::queryService(const QString& action) {
    return serviceClient_ && serviceClient_->QueryService(action);
}

QString Station::updatePublicKey() {
    return serviceClient_
               ? serviceClient_->settings().updatePublicKey
               : ServiceSettings::load(settingsStore_.file(), ctx_.paths).updatePublicKey;
}

EngineComponentUpdate Station::componentUpdate() {
    return EngineComponentUpdate({records_->connection(),
                                  ctx_.prompter,
                                  ctx_.clock,
                                  ctx_.paths.workingDir,
                                  service_,
                                  [this](const QString& action) { return queryService(action); },
                                  downloadWindows_,
                                  transport_,
                                  updatePublicKey(),
                                  [this] {
                                      if (engine_)
                                          engine_->UnloadFaceEngine();
                                  },
                                  [this](const QString& folder) { tryEngine(folder); },
                                  [this] { reloadEngine(); },
                                  {}});
}

void Station::tryEngine(const QString& folder) const {
    const QString checker = engineCheckProgram_.isEmpty()
                                ? ctx_.paths.inProgram(QStringLiteral("quorvant-engine-check"))
                                : engineCheckProgram_;
    if (!QFileInfo(checker).isExecutable())
        throw StationError(QStringLiteral("找不到组件检查程序 %1").arg(checker));
    const QString local = ctx_.paths.inProgram(QString::fromLatin1(kEngineLibrary));
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(checker,
                {QFileInfo::exists(local) ? local : QString::fromLatin1(kEngineLibrary), folder});
    const bool ended = check.waitForFinished(60000);
    if (!ended)
        check.kill();
    if (!ended)
        throw StationError(QStringLiteral("组件检查超时"));
    if (check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0)
        throw StationError(QString::fromLocal8Bit(check.readAll().left(1000)).trimmed());
}

void Station::reloadEngine() {
    // At start-up the engine is loaded after the checks anyway.
    if (!engine_)
        return;
    StationState& st = ctx_.state;
    guard(ctx_.prompter, [&] {
        st.EngineFilesReady =
            CheckEngineFiles(records_->connection(), ctx_.paths.workingDir) == EngineFilesComplete;
    });
    engine_->startUp(st, ctx_.prompter);
    qCInfo(lcDevice) << "engine reloaded: ready" << st.EngineReady;
}

QString Station::runningProgramPath() const {
    return ctx_.paths.inProgram(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

void Station::recoverAppUpdate() {
    // The program folder only: nothing of the new version may be loaded before this.
    AppUpdate update({ctx_.prompter,
                      service_,
                      ctx_.state.AppVersion,
                      runningProgramPath(),
                      ctx_.paths.workingDir,
                      {},
                      {}});
    QString report;
    guard(ctx_.prompter, [&] { report = update.recoverAtStart(); });
    if (!report.isEmpty())
        ctx_.prompter.information(QStringLiteral("提示信息"), report);
}

void Station::checkAppUpdate(const QString& programPath) {
    const QString key = updatePublicKey();
    AppUpdate update(
        {ctx_.prompter, service_, ctx_.state.AppVersion, programPath, ctx_.paths.workingDir, key,
         [this, key](const AppDownloadRequest& request) {
             if (!downloadWindows_ || !transport_)
                 return false;
             DownloadOffer offer;
             offer.kind = DownloadKind::Application;
             offer.url = request.url;
             offer.archivePath = ctx_.paths.inWorking(QLatin1String(AppUpdate::kArchiveName));
             offer.accept =
                 signedArchiveCheck(key, UpdateKind::Application, service_.OfferedAppVersion);
             offer.versionLine = request.versionText;
             return downloadWindows_->runDownloadWindow(offer, *transport_, ctx_.prompter);
         }});
    update.CheckAppUpdate();
}

int Station::updateEngineComponent(bool manual) {
    if (!started_ || endRequested_)
        return 1;
    return componentUpdate().UpdateEngineComponent(manual);
}

void Station::startEngine() {
    StationState& st = ctx_.state;
    st.EngineFilesReady = false;
    if (!endRequested_)
        guard(ctx_.prompter, [&] { componentUpdate().recoverEngineInstall(); });
    // At most two checks; missing files are fetched only with a reader and a camera to use them.
    for (int attempt = 0; attempt < 2 && !endRequested_; ++attempt) {
        int check = EngineFilesComplete;
        if (!guard(ctx_.prompter, [&] {
                check = CheckEngineFiles(records_->connection(), ctx_.paths.workingDir);
            }))
            break;
        st.EngineFilesReady = check == EngineFilesComplete;
        if (st.EngineFilesReady || !st.ReaderConnected || !st.CameraOpen)
            break;
        int result = 1;
        guard(ctx_.prompter, [&] { result = componentUpdate().UpdateEngineComponent(false); });
        if (result != 0)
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
    StationState& st = ctx_.state;
    poller_ = std::make_unique<CardPoller>(CardPoller::Deps{
        st, ctx_.settings, display_, *voice_, ctx_.prompter, *reader_, engine_.get(),
        ctx_.paths.programDir, [this](QString& message) { return checkRoster(message); }});
    frameLoop_ = std::make_unique<FrameLoop>(FrameLoop::Deps{st, ctx_.settings, display_, *voice_,
                                                             *camera_, engine_.get(),
                                                             [this] { return recordResult(); }});
}

} // namespace qv
