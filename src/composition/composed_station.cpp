#include "composed_station.h"

#include "central/central_sync.h"
#include "core/device_files.h"
#include "core/errors.h"
#include "core/logging.h"
#include "online/comparison_counter.h"
#include "online/machine_id.h"
#include "online/qt_http_transport.h"
#include "online/service_client.h"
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
    // The station's records file needs the machine's id when it is made.
    : ctx_(ctx), station_(std::make_unique<Station>(ctx, display, windows, MachineId())) {
    station_->setLinks({this, this, this, this});
}

ComposedStation::~ComposedStation() {
    // While the links still stand: the shutdown stores the counter and stops the hall's link.
    station_->shutDown();
}

// ---------------------------------------------------------------- start-up and shutdown

void ComposedStation::beforeRecords() {
    // The program folder only: nothing of the new version may be loaded before this.
    AppUpdate update(
        {ctx_.prompter, service_, AppVersion, runningProgramPath(), ctx_.paths.workingDir, {}, {}});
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
    return ReadComparisonCount(station_->records().connection(), station_->serviceData().MachineId);
}

void ComposedStation::writeCount(int64_t count) {
    WriteComparisonCount(station_->records().connection(), station_->serviceData().MachineId,
                         count);
}

void ComposedStation::startService() {
    if (!transport_) {
        ownTransport_ = std::make_unique<QtHttpTransport>();
        transport_ = ownTransport_.get();
    }
    ServiceSettings settings = ServiceSettings::load(station_->settingsStore().file(), ctx_.paths);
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
    CentralSettings settings = CentralSettings::load(station_->settingsStore().file(), ctx_.paths);
    if (!settings.enabled())
        return;
    // The station works on without the hall; a refused key file is said once, loudly.
    if (!settings.refusal().isEmpty())
        ctx_.prompter.warning(QStringLiteral("提示信息"), settings.refusal());
    Station& station = *station_;
    central_ = std::make_unique<CentralSync>(
        station.records().connection(), std::move(settings),
        CentralSync::Options{.attemptRunning = [&station] { return station.attemptRunning(); },
                             .prompter = &ctx_.prompter});
    QObject::connect(central_.get(), &CentralSync::rosterApplied, central_.get(), [this, &station] {
        guard(ctx_.prompter, [&station] { station.rosterChanged(); });
    });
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
    return serviceClient_ ? serviceClient_->settings().updatePublicKey
                          : ServiceSettings::load(station_->settingsStore().file(), ctx_.paths)
                                .updatePublicKey;
}

// ---------------------------------------------------------------- engine files and updates

void ComposedStation::recoverInstall() {
    componentUpdate().recoverEngineInstall();
}

bool ComposedStation::filesComplete() {
    return CheckEngineFiles(station_->records().connection(), ctx_.paths.workingDir) ==
           EngineFilesComplete;
}

bool ComposedStation::fetchFiles() {
    return componentUpdate().UpdateEngineComponent(false) == 0;
}

EngineComponentUpdate ComposedStation::componentUpdate() {
    Station& station = *station_;
    return EngineComponentUpdate({station.records().connection(),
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
         }});
    update.CheckAppUpdate();
}

} // namespace qv
