#include "composed_station.h"

#include "central/central_sync.h"
#include "core/device_files.h"
#include "core/errors.h"
#include "core/guarded_connect.h"
#include "core/logging.h"
#include "core/version.h"
#include "online/comparison_counter.h"
#include "online/machine_id.h"
#include "online/qt_http_transport.h"
#include "online/service_client.h"
#include "records/database_key.h"
#include "records/records_database.h"
#include "updates/app_update.h"
#include "updates/engine_component.h"
#include "updates/engine_files.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

namespace qv {

ComposedStation::ComposedStation(StationContext& ctx, StationDisplay& display,
                                 const WindowFlags& windows)
    // The records file needs the machine's id when it is made.
    : ctx_(ctx), machineId_(MachineId()), settingsStore_(ctx.paths.settingsFile(), ctx.prompter),
      // The connection exists from the start (the records page holds it); start-up opens it.
      records_(std::make_unique<RecordsDatabase>(ctx.prompter, ctx.clock, ctx.paths,
                                                 DatabaseKey::resolve(ctx.paths), machineId_)),
      station_(
          std::make_unique<Station>(ctx, display, *records_, settingsStore_, windows, machineId_)) {
    station_->setLinks({this, this, this, this});
}

ComposedStation::~ComposedStation() {
    // While the links still stand: the shutdown stores the counter and stops the hall's link.
    shutDown();
}

void ComposedStation::shutDown() {
    station_->shutDown();
    // Closed, not destroyed: the records page keeps its reference until the window goes.
    if (station_->started())
        records_->connection().close();
}

// ---------------------------------------------------------------- start-up and shutdown

void ComposedStation::beforeRecords() {
    // The program folder only: nothing of the new version may be loaded before this.
    AppUpdate update({ctx_.prompter,
                      service_,
                      AppVersion,
                      runningProgramPath(),
                      ctx_.paths.workingDir,
                      {},
                      {},
                      ctx_.paths.installed});
    QString report;
    guard(ctx_.prompter, [&] { report = update.recoverAtStart(); });
    if (!report.isEmpty())
        ctx_.prompter.information(QStringLiteral("提示信息"), report);
}

void ComposedStation::afterCounters() {
    startService();
    startCentral();
}

void ComposedStation::beforeDevicesEnd() {
    central_.reset(); // unacknowledged results wait in the records file for the next start
}

int64_t ComposedStation::readCount() {
    return ReadComparisonCount(records_->connection(), station_->serviceData().MachineId);
}

void ComposedStation::writeCount(int64_t count) {
    WriteComparisonCount(records_->connection(), station_->serviceData().MachineId, count);
}

void ComposedStation::startService() {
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
        ServiceClient::Deps{*transport_, ctx_.prompter, service_,
                            station_->serviceData().ComparisonCount,
                            station_->serviceData().MachineId, waiting_},
        std::move(settings));
    qCInfo(lcOnline).noquote() << "service" << serviceClient_->settings().baseUrl.toDisplayString()
                               << "key from" << serviceClient_->settings().keySource;
    // A malformed answer abandons the start-up query only; start-up goes on.
    guard(ctx_.prompter, [&] { serviceClient_->queryAtStartUp(); });
}

void ComposedStation::startCentral() {
    if (station_->endRequested())
        return;
    CentralSettings settings = CentralSettings::load(settingsStore_.file(), ctx_.paths);
    if (!settings.enabled())
        return;
    // The station works on without the hall; a refused key file is said once, loudly.
    if (!settings.refusal().isEmpty())
        ctx_.prompter.warning(QStringLiteral("提示信息"), settings.refusal());
    Station& station = *station_;
    central_ = std::make_unique<CentralSync>(
        records_->connection(), std::move(settings),
        // A new roster waits while the station is busy.
        CentralSync::Options{.attemptRunning = [&station] { return station.activity().busy(); },
                             .prompter = &ctx_.prompter,
                             .report =
                                 [this] {
                                     return StationReport{.version = Version::program().text(),
                                                          .liveness = ctx_.settings.liveness,
                                                          .threshold = ctx_.settings.Sense};
                                 }});
    connectGuarded(central_.get(), &CentralSync::rosterApplied, central_.get(), ctx_.prompter,
                   [&station] { station.rosterChanged(); });
    guard(ctx_.prompter, [&] { central_->start(); });
}

void ComposedStation::resultRecorded() {
    if (central_)
        central_->resultRecorded();
}

// ---------------------------------------------------------------- the service

bool ComposedStation::queryService(const QString& action) {
    return serviceClient_ && serviceClient_->QueryService(action);
}

QString ComposedStation::updatePublicKey() {
    return serviceClient_
               ? serviceClient_->settings().updatePublicKey
               : ServiceSettings::load(settingsStore_.file(), ctx_.paths).updatePublicKey;
}

// ---------------------------------------------------------------- engine files and updates

void ComposedStation::recoverInstall() {
    componentUpdate().recoverEngineInstall();
}

bool ComposedStation::filesComplete() {
    return CheckEngineFiles(records_->connection(), ctx_.paths.workingDir) == EngineFilesComplete;
}

bool ComposedStation::fetchFiles() {
    return componentUpdate().UpdateEngineComponent(false) == 0;
}

EngineComponentUpdate ComposedStation::componentUpdate() {
    Station& station = *station_;
    return EngineComponentUpdate({records_->connection(),
                                  ctx_.prompter,
                                  ctx_.clock,
                                  ctx_.paths.workingDir,
                                  service_,
                                  [this](const QString& action) { return queryService(action); },
                                  downloadWindows_,
                                  transport_,
                                  updatePublicKey(),
                                  [&station] { station.unloadEngine(); },
                                  [this](const QString& folder) { tryEngine(folder); },
                                  [&station] { station.reloadEngine(); },
                                  {}});
}

void ComposedStation::tryEngine(const QString& folder) const {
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

int ComposedStation::updateEngineComponent(bool manual) {
    if (!station_->started() || station_->endRequested())
        return 1;
    return componentUpdate().UpdateEngineComponent(manual);
}

QString ComposedStation::runningProgramPath() const {
    return ctx_.paths.inProgram(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

void ComposedStation::checkAppUpdate(const QString& programPath) {
    const QString key = updatePublicKey();
    AppUpdate update(
        {ctx_.prompter, service_, AppVersion, programPath, ctx_.paths.workingDir, key,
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
         },
         ctx_.paths.installed});
    update.CheckAppUpdate();
}

} // namespace qv
