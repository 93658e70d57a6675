#include "central_sync.h"

#include "central_schema.h"
#include "pg_connection.h"

#include "core/errors.h"
#include "core/guarded_connect.h"
#include "records/database.h"

#include <QLoggingCategory>
#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcCentral, "quorvant.central", QtInfoMsg)

namespace qv {

CentralSync::CentralSync(Database& db, CentralSettings settings, Options options, QObject* parent)
    : QObject(parent), db_(db), settings_(std::move(settings)), options_(std::move(options)) {
    rosterRetry_.setInterval(500);
    rosterRetry_.setSingleShot(true);
    connectGuarded(&rosterRetry_, &QTimer::timeout, this,
                   options_.prompter ? *options_.prompter : journalOnlyPrompter(),
                   &CentralSync::applyPendingRoster);
    recount_.setInterval(1000);
    recount_.setSingleShot(true);
    connectGuarded(&recount_, &QTimer::timeout, this,
                   options_.prompter ? *options_.prompter : journalOnlyPrompter(),
                   &CentralSync::recount);
}

CentralSync::~CentralSync() {
    stop();
}

void CentralSync::start() {
    if (worker_ || !settings_.enabled())
        return;
    if (!settings_.key.refusal.isEmpty()) {
        lastError_ = settings_.key.refusal;
        qCWarning(lcCentral).noquote() << "central link off:" << settings_.key.refusal;
        updateStatus();
        return;
    }
    central::prepareLocal(db_);
    appliedVersion_ = central::appliedRosterVersion(db_);
    pending_ = central::pendingCount(db_);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    qCInfo(lcCentral).noquote() << "central link to" << redactedConninfo(settings_.url)
                                << "as station" << settings_.station;
    worker_ = std::make_unique<ThreadTask>([this](ThreadTask& task) { work(task); });
    if (options_.prompter)
        worker_->reportFailuresTo(*options_.prompter);
    connectGuarded(worker_.get(), &Task::failed, this,
                   options_.prompter ? *options_.prompter : journalOnlyPrompter(),
                   &CentralSync::workerEnded);
    worker_->start();
    updateStatus();
    kick();
}

void CentralSync::stop() {
    if (!worker_)
        return;
    worker_->abort();
    wake();
    worker_->wait();
    worker_.reset();
    ::close(wakeFd_);
    wakeFd_ = -1;
    inFlight_ = false;
}

void CentralSync::wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
    }
}

void CentralSync::resultRecorded() {
    if (!worker_)
        return;
    ++pending_; // a row verified again before it went up counts once: the recount corrects it
    recountSoon();
    updateStatus();
    kick();
}

void CentralSync::recountSoon() {
    if (!recount_.isActive())
        recount_.start();
}

void CentralSync::recount() {
    if (!worker_)
        return;
    pending_ = central::pendingCount(db_);
    updateStatus();
    kick();
}

void CentralSync::kick() {
    if (!worker_ || inFlight_ || !online_)
        return;
    PushBatch batch = central::pendingBatch(db_, options_.batchSize, settings_.photos, scanFrom_);
    if (batch.empty() && !scanFrom_.isEmpty() && pending_ > 0) {
        // A result older than the mark (the clock was set back): walk the whole table once.
        scanFrom_.clear();
        batch = central::pendingBatch(db_, options_.batchSize, settings_.photos);
    }
    if (batch.empty())
        return;
    scanFrom_ = batch.front().signtime;
    inFlight_ = true;
    {
        const std::lock_guard lock(mutex_);
        inbox_ = std::move(batch);
    }
    wake();
}

QString CentralSync::statusText() const {
    if (!settings_.enabled())
        return {};
    if (!settings_.key.refusal.isEmpty())
        return QStringLiteral("中心库未连接：密钥文件有误");
    if (online_ && pending_ == 0)
        return QStringLiteral("中心库已同步");
    if (online_)
        return QStringLiteral("中心库在线，待上传 %1 条").arg(pending_);
    return QStringLiteral("中心库离线，待上传 %1 条").arg(pending_);
}

void CentralSync::updateStatus() {
    const QString text = statusText();
    if (text == shownStatus_)
        return;
    shownStatus_ = text;
    emit statusChanged(text);
}

void CentralSync::onLink(bool online, const QString& error) {
    if (online == online_ && everLinked_) {
        lastError_ = error; // the newest reason, journalled only at the change
        return;
    }
    everLinked_ = true;
    online_ = online;
    if (online) {
        lastError_.clear();
        qCInfo(lcCentral) << "central server reached;" << pending_ << "results to send";
    } else {
        lastError_ = error;
        qCWarning(lcCentral).noquote()
            << "central server unreachable, results wait locally:" << error;
        inFlight_ = false; // the worker dropped the batch; it is read again on return
        {
            const std::lock_guard lock(mutex_);
            inbox_.reset();
        }
    }
    updateStatus();
    kick();
}

void CentralSync::onPushed(const PushBatch& batch) {
    inFlight_ = false;
    central::acknowledge(db_, batch);
    pending_ = std::max<qint64>(0, pending_ - static_cast<qint64>(batch.size()));
    recountSoon();
    QList<qint64> ids;
    ids.reserve(static_cast<qsizetype>(batch.size()));
    for (const PushRow& r : batch)
        ids << r.localId;
    emit acknowledged(ids);
    updateStatus();
    kick();
}

void CentralSync::onPushFailed() {
    inFlight_ = false;
}

void CentralSync::onRoster(const HallRoster& roster) {
    waitingRoster_ = roster;
    applyPendingRoster();
}

void CentralSync::applyPendingRoster() {
    if (!waitingRoster_)
        return;
    if (options_.attemptRunning && options_.attemptRunning()) {
        rosterRetry_.start();
        return;
    }
    const HallRoster roster = std::move(*waitingRoster_);
    waitingRoster_.reset();
    const int added = central::applyRoster(db_, roster);
    appliedVersion_ = roster.version;
    qCInfo(lcCentral) << "hall roster version" << roster.version << "applied," << added
                      << "rows added";
    emit rosterApplied(added);
}

void CentralSync::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
                const QString text = currentExceptionText();
                qCWarning(lcCentral).noquote() << "central link step failed:" << text;
                if (options_.prompter)
                    reportGeneralError(*options_.prompter, text);
            }
        },
        Qt::QueuedConnection);
}

void CentralSync::workerEnded() {
    qCWarning(lcCentral).noquote() << "central link ended:" << worker_->failReason();
    lastError_ = worker_->failReason();
    online_ = false;
    updateStatus();
}

void CentralSync::work(ThreadTask& task) {
    std::unique_ptr<PgConnection> conn;
    auto fetchRosterIfNew = [&] {
        if (central::rosterVersion(*conn) == appliedVersion_.load())
            return;
        HallRoster roster = central::fetchRoster(*conn);
        if (roster.version != appliedVersion_.load())
            post([this, roster = std::move(roster)] { onRoster(roster); });
    };
    auto pause = [&](int ms) {
        for (int waited = 0; waited < ms && !task.isAbortRequested(); waited += 100)
            ::usleep(100 * 1000);
    };
    while (!task.isAbortRequested()) {
        if (!conn) {
            try {
                conn = std::make_unique<PgConnection>(settings_.url, settings_.key.password);
                conn->exec(QStringLiteral("LISTEN ") + QLatin1StringView(central::kRosterChannel));
                post([this] { onLink(true, {}); });
                fetchRosterIfNew();
            } catch (const CentralError& e) {
                conn.reset();
                post([this, text = e.text()] { onLink(false, text); });
                pause(options_.retryMs);
                continue;
            }
        }
        uint64_t drained = 0; // before the inbox, so a batch handed in meanwhile wakes the wait
        (void)::read(wakeFd_, &drained, sizeof drained);
        std::optional<PushBatch> batch;
        {
            const std::lock_guard lock(mutex_);
            batch.swap(inbox_);
        }
        try {
            if (batch) {
                central::pushBatch(*conn, settings_.station, *batch);
                post([this, b = std::move(*batch)] { onPushed(b); });
            }
            if (conn->waitForNotification(200, wakeFd_))
                fetchRosterIfNew();
        } catch (const CentralError& e) {
            const bool broken = !conn->ok();
            if (!broken) // a refusal of the rows themselves: report, try again later
                post([this] { onPushFailed(); });
            conn.reset();
            post([this, text = e.text()] { onLink(false, text); });
            pause(options_.retryMs);
        }
    }
}

} // namespace qv
