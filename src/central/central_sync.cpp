/*
 * Keeps this station's records in step with the hall server. The object's own thread counts and
 * picks pending results and reviews, and a worker task owns the PostgreSQL connection, pushes what
 * it is handed and listens for roster publications. The two sides meet through mutex_-guarded
 * inboxes and report_, plus an eventfd that wakes the worker. The worker answers only by posting
 * queued calls (onLink, onPushed, onReviewsPushed, onRoster, onRosterRefused). inFlight_ lets one
 * batch out at a time: kick() hands it over, and the acknowledgement or a link change clears it
 * and kicks again. A new roster is applied on a second task with its own database handle.
 */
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
    // applyPendingRoster restarts this timer while an attempt is running, so a waiting roster is
    // tried again every half second until the attempt ends.
    rosterRetry_.setInterval(500);
    rosterRetry_.setSingleShot(true);
    connectGuarded(&rosterRetry_, &QTimer::timeout, this, prompter(),
                   &CentralSync::applyPendingRoster);
    // Single shot and only started when idle, so a burst of resultRecorded calls yields one
    // recount from the database.
    recount_.setInterval(1000);
    recount_.setSingleShot(true);
    connectGuarded(&recount_, &QTimer::timeout, this, prompter(), &CentralSync::recount);
    // Settings changed in the station's dialogs reach the row within a second.
    reportTimer_.setInterval(1000);
    connectGuarded(&reportTimer_, &QTimer::timeout, this, prompter(), &CentralSync::snapshotReport);
}

CentralSync::~CentralSync() {
    stop();
}

void CentralSync::start() {
    // A second start, or one without a URL, does nothing.
    if (worker_ || !settings_.enabled())
        return;
    // A refusal leaves the worker unstarted: the reason is logged and shown, and nothing else
    // happens.
    if (const QString refusal = settings_.refusal(); !refusal.isEmpty()) {
        lastError_ = refusal;
        qCWarning(lcCentral).noquote() << "central link off:" << refusal;
        updateStatus();
        return;
    }
    central::prepareLocal(db_);
    appliedVersion_ = central::appliedRosterVersion(db_);
    // Results and reviews share one counter, and each acknowledged batch of either kind lowers it.
    pending_ = central::pendingCount(db_) + central::pendingReviewCount(db_);
    // Nonblocking, so the worker's drain read returns at once when nothing was written. Several
    // writes before a read add up and count as one wake.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    qCInfo(lcCentral).noquote() << "central link to" << redactedConninfo(settings_.url)
                                << "as station" << settings_.station;
    worker_ = std::make_unique<ThreadTask>([this](ThreadTask& task) { work(task); });
    if (options_.prompter)
        worker_->reportFailuresTo(*options_.prompter);
    connectGuarded(worker_.get(), &Task::failed, this, prompter(), &CentralSync::workerEnded);
    // Filled before the worker starts, so its first reportIfDue finds this station's figures.
    snapshotReport();
    worker_->start();
    reportTimer_.start();
    updateStatus();
    // kick returns while link_ is Offline or Connecting. The Online that the worker posts after
    // connecting kicks again.
    kick();
}

void CentralSync::stop() {
    // The roster task is aborted and joined first. Its own connection rolls the apply back.
    if (rosterApply_) {
        rosterApply_->abort(); // rolled back: the roster is taken again at the next start
        rosterApply_->wait();
        rosterApply_.reset();
    }
    reportTimer_.stop();
    if (!worker_)
        return;
    // Every wait of the worker is cut into slices that look at this flag.
    worker_->abort();
    // Ends the worker's notification wait on wakeFd_ at once, not at the end of its slice.
    wake();
    worker_->wait();
    worker_.reset();
    ::close(wakeFd_);
    // Reset after the close, so wake() on a stopped link writes nothing.
    wakeFd_ = -1;
    // A batch dropped with the worker was never acknowledged. Clearing the flag lets a later start
    // hand batches out again.
    inFlight_ = false;
}

void CentralSync::wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)::write(wakeFd_, &one, sizeof one);
    }
}

// Called for each result stored locally. It is ignored while the link is not running, since
// start() counts from the database.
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
    // Replaces the guesses built up by increments and clamped decrements with the database's own
    // count.
    pending_ = central::pendingCount(db_) + central::pendingReviewCount(db_);
    updateStatus();
    kick();
}

// Hands the worker at most one batch, results before reviews. It returns quietly while a batch is
// out, while the link is down or connecting, or within refusedRetryMs of a refusal.
void CentralSync::kick() {
    if (!worker_ || inFlight_ || link_ == Link::Offline || link_ == Link::Connecting)
        return;
    // With refusedRetryMs at 30000, a kick 10 s after a refusal returns here, and one 31 s after
    // goes through and clears the mark.
    if (refusedAt_.isValid() && refusedAt_.elapsed() < options_.refusedRetryMs)
        return;
    refusedAt_.invalidate();
    PushBatch batch = central::pendingBatch(db_, options_.batchSize, settings_.photos, scanFrom_);
    if (batch.empty() && !scanFrom_.isEmpty() && pending_ > 0) {
        // A result older than the mark (the clock was set back): walk the whole table once.
        scanFrom_.clear();
        batch = central::pendingBatch(db_, options_.batchSize, settings_.photos);
    }
    if (batch.empty()) {
        ReviewBatch reviews = central::pendingReviews(db_, options_.batchSize);
        if (reviews.empty())
            return;
        // Blocks further kicks until onReviewsPushed or onLink clears it.
        inFlight_ = true;
        {
            const std::lock_guard lock(mutex_);
            reviewInbox_ = std::move(reviews);
        }
        wake();
        return;
    }
    // Set before the hand-over, so the next scan starts from this batch's first time even if the
    // batch is refused or dropped.
    scanFrom_ = batch.front().signtime;
    // Blocks further kicks until onPushed or onLink clears it.
    inFlight_ = true;
    {
        const std::lock_guard lock(mutex_);
        // The worker swaps this out under the same mutex, so a batch is taken whole or not at all.
        inbox_ = std::move(batch);
    }
    // Written after the inbox is filled, so the woken worker finds the batch.
    wake();
}

// Checks the key file, then the station name, then the link state. Connecting and Offline both
// fall through to the offline line.
QString CentralSync::statusText() const {
    if (!settings_.enabled())
        return {};
    if (!settings_.key.refusal.isEmpty())
        return QStringLiteral("中心库未连接：密钥文件有误");
    if (!settings_.refusal().isEmpty())
        return QStringLiteral("中心库未连接：未设置站名");
    switch (link_) {
    case Link::Online:
        return pending_ == 0 ? QStringLiteral("中心库已同步")
                             : QStringLiteral("中心库在线，待上传 %1 条").arg(pending_);
    case Link::Stalled:
        return QStringLiteral("中心库无响应，待上传 %1 条").arg(pending_);
    case Link::Refused:
        return QStringLiteral("中心库拒收，待上传 %1 条").arg(pending_);
    case Link::Connecting:
    case Link::Offline:
        break;
    }
    return QStringLiteral("中心库离线，待上传 %1 条").arg(pending_);
}

void CentralSync::snapshotReport() {
    // The station's own fields come from options_.report; waiting is always overwritten with
    // pending_.
    StationReport report = options_.report ? options_.report() : StationReport{};
    report.waiting = pending_;
    const std::lock_guard lock(mutex_);
    // Under mutex_ because the worker copies report_ in reportIfDue.
    report_ = std::move(report);
}

void CentralSync::updateStatus() {
    // Taken on every call, so the state row carries the current count even when the status line
    // stays the same.
    snapshotReport();
    const QString text = statusText();
    // The reason changes the pointer's details even when the line stays the same.
    if (text == shownStatus_ && lastError_ == shownError_)
        return;
    shownStatus_ = text;
    shownError_ = lastError_;
    emit statusChanged(text);
}

void CentralSync::onLink(Link link, const QString& reason) {
    // While stalled with results waiting, a reconnect only kicks: link_ stays Stalled and the line
    // is unchanged.
    if (link == Link::Online && link_ == Link::Stalled && pending_ > 0) {
        // Connecting again proves little: the line stays until a batch goes through.
        kick();
        return;
    }
    const Link before = link_;
    link_ = link;
    // Any state other than Online or Refused means the worker dropped its connection. The inboxes
    // are emptied so nothing stale is sent, and the next kick reads the rows afresh.
    if (link != Link::Online && link != Link::Refused) {
        inFlight_ = false; // the worker dropped the batch; it is read again on return
        const std::lock_guard lock(mutex_);
        inbox_.reset();
        reviewInbox_.reset();
    }
    // A refusal keeps the connection but frees the next batch and starts the hold-off clock that
    // kick reads.
    if (link == Link::Refused) {
        inFlight_ = false;
        refusedAt_.start();
    } else {
        refusedAt_.invalidate();
    }
    lastError_ = reason;
    if (link == Link::Online) {
        // journalled_ is cleared on Online, so the same failure is logged again if it recurs after
        // a success.
        if (before != Link::Online)
            qCInfo(lcCentral) << "central server reached;" << pending_ << "results to send";
        journalled_.clear();
    } else if (reason != journalled_ || link != before) {
        journalled_ = reason;
        const char* what = link == Link::Refused   ? "central server refused:"
                           : link == Link::Stalled ? "central server does not answer:"
                                                   : "central server unreachable, results wait "
                                                     "locally:";
        qCWarning(lcCentral).noquote() << what << reason;
    }
    updateStatus();
    kick();
}

void CentralSync::onPushed(const PushBatch& batch) {
    inFlight_ = false;
    central::acknowledge(db_, batch);
    // Clamped at zero, and the recount a second later sets the exact figure. For example, pending_
    // 3 and a batch of 5 rows counted once gives 0, not -2.
    pending_ = std::max<qint64>(0, pending_ - static_cast<qint64>(batch.size()));
    recountSoon();
    QList<qint64> ids;
    ids.reserve(static_cast<qsizetype>(batch.size()));
    for (const PushRow& r : batch)
        ids << r.localId;
    // Carries the local IDs of the rows just taken by the server.
    emit acknowledged(ids);
    // The first batch to go through after a stall or refusal is what returns the link to Online.
    if (link_ != Link::Online)
        onLink(Link::Online, {});
    else
        updateStatus();
    kick();
}

// Mirrors onPushed for reviews, without the acknowledged signal.
void CentralSync::onReviewsPushed(const ReviewBatch& batch) {
    inFlight_ = false;
    central::acknowledgeReviews(db_, batch);
    pending_ = std::max<qint64>(0, pending_ - static_cast<qint64>(batch.size()));
    recountSoon();
    if (link_ != Link::Online)
        onLink(Link::Online, {});
    else
        updateStatus();
    kick();
}

void CentralSync::onRoster(const HallRoster& roster) {
    // Only the newest roster waits: a later one replaces one whose apply has not started.
    waitingRoster_ = roster;
    applyPendingRoster();
}

void CentralSync::onRosterRefused(const QString& reason) {
    // The station keeps its roster; the refusal is said once and stays in the details.
    if (reason != journalled_)
        qCWarning(lcCentral).noquote() << reason;
    journalled_ = reason;
    lastError_ = reason;
    updateStatus();
}

void CentralSync::applyPendingRoster() {
    // One apply at a time. A roster arriving meanwhile waits here until rosterApplyEnded calls
    // again.
    if (!waitingRoster_ || rosterApply_)
        return;
    if (options_.attemptRunning && options_.attemptRunning()) {
        rosterRetry_.start();
        return;
    }
    // Shared with the task's lambda so the roster outlives this call. Moving it out frees
    // waitingRoster_ for a newer one.
    auto roster = std::make_shared<const HallRoster>(std::move(*waitingRoster_));
    waitingRoster_.reset();
    applyingVersion_ = roster->version;
    applied_ = 0;
    // A connection of its own on the worker: the GUI thread's waits only on the final commit.
    rosterApply_ = std::make_unique<ThreadTask>([this, roster](ThreadTask& task) {
        Database own;
        own.openLike(db_);
        // The abort flag is looked at between rows, so stop() rolls the whole apply back.
        applied_ = central::applyRoster(own, *roster, [&task] { return task.isAbortRequested(); });
    });
    if (options_.prompter)
        rosterApply_->reportFailuresTo(*options_.prompter);
    // Queued: the handler deletes the task that emits.
    connectGuarded(rosterApply_.get(), &Task::finished, this, prompter(),
                   &CentralSync::rosterApplyEnded, Qt::QueuedConnection);
    rosterApply_->start();
}

void CentralSync::rosterApplyEnded() {
    if (!rosterApply_)
        return;
    // Read before the reset destroys the task. On failure appliedVersion_ is left as it was, and
    // any roster that arrived meanwhile is tried next.
    const bool ok = rosterApply_->state() == Task::State::Succeeded;
    const QString reason = rosterApply_->failReason();
    rosterApply_.reset();
    if (!ok) {
        qCWarning(lcCentral).noquote()
            << "hall roster version" << applyingVersion_ << "not applied:" << reason;
        applyPendingRoster();
        return;
    }
    // The worker reads appliedVersion_, so advancing it stops fetchRosterIfNew from taking this
    // version again.
    appliedVersion_ = applyingVersion_;
    qCInfo(lcCentral) << "hall roster version" << applyingVersion_ << "applied," << applied_
                      << "rows added";
    emit rosterApplied(applied_);
    applyPendingRoster(); // a newer one arrived meanwhile
}

// Any exception from a posted step is logged and passed to the prompter, never thrown into the
// event loop.
void CentralSync::runStep(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        const QString text = currentExceptionText();
        qCWarning(lcCentral).noquote() << "central link step failed:" << text;
        if (options_.prompter)
            reportGeneralError(*options_.prompter, text);
    }
}

// The worker's only way back: the queued call runs on this object's thread.
void CentralSync::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        this, [this, fn = std::move(fn)] { runStep(fn); }, Qt::QueuedConnection);
}

void CentralSync::workerEnded() {
    // The worker task itself failed. The link stays Offline, and start() does nothing until stop()
    // has reset worker_.
    qCWarning(lcCentral).noquote() << "central link ended:" << worker_->failReason();
    lastError_ = worker_->failReason();
    link_ = Link::Offline;
    updateStatus();
}

void CentralSync::work(ThreadTask& task) {
    using Kind = CentralError::Kind;
    // Created, used and reset only on the worker thread.
    std::unique_ptr<PgConnection> conn;
    qint64 refusedVersion = -1; // a faulty roster is read once per version
    const auto stopRequested = [&task] { return task.isAbortRequested(); };
    auto fetchRosterIfNew = [&] {
        const qint64 version = central::rosterVersion(*conn);
        if (version == appliedVersion_.load() || version == refusedVersion)
            return;
        try {
            HallRoster roster = central::fetchRoster(*conn);
            // The snapshot's version can differ from the one just read, so it is compared again
            // before posting.
            if (roster.version != appliedVersion_.load())
                post([this, roster = std::move(roster)] { onRoster(roster); });
        } catch (const CentralError& e) {
            // Only a refused roster is swallowed here; connection errors reach the loop's handler.
            if (e.kind() != Kind::Refused)
                throw;
            // A new publication has a new version and is read again.
            refusedVersion = version;
            post([this, text = e.text()] { onRosterRefused(text); });
        }
    };
    // Sleeps in 100 ms slices: 5000 ms is 50 slices, and an abort is seen within one slice.
    auto pause = [&](int ms) {
        for (int waited = 0; waited < ms && !task.isAbortRequested(); waited += 100)
            ::usleep(100 * 1000);
    };
    // The login must be bound to this station's name before anything is sent.
    auto checkBinding = [&] {
        QString bound;
        try {
            bound = central::boundStation(*conn);
        } catch (const CentralError& e) {
            // A refused call is reported as a schema not yet migrated.
            if (e.kind() != Kind::Refused)
                throw;
            throw CentralError(QStringLiteral("中心库结构尚未升级，请管理员运行 quorvant-records "
                                              "central init：") +
                               e.text());
        }
        // A null name means no binding for this login, and a different name means the login is
        // bound to another station. Either ends this connection attempt before LISTEN or any push.
        if (bound.isNull())
            throw CentralError(
                QStringLiteral("中心库未给登录名 %1 登记站名：请管理员运行 quorvant-records "
                               "central bind %1 %2")
                    .arg(conn->user(), settings_.station));
        if (bound != settings_.station)
            throw CentralError(QStringLiteral("中心库给登录名 %1 登记的站名是 %2，与本站设置的站名 "
                                              "%3 不符")
                                   .arg(conn->user(), bound, settings_.station));
    };
    // The exchange timeout exceeds the statement timeout by 5 s, so the server's own timeout
    // normally ends a slow statement first.
    const PgLimits limits{.connectTimeoutSeconds = 5,
                          .exchangeTimeoutMs = options_.statementTimeoutMs + 5000,
                          .stopRequested = stopRequested};
    // The state row: written when it changed or has aged; a server without the table (an older
    // schema) is told once per connection and the results still go up.
    StationReport sent;
    QElapsedTimer sentAt;
    bool reportRefused = false;
    auto reportIfDue = [&] {
        StationReport now;
        {
            const std::lock_guard lock(mutex_);
            now = report_;
        }
        // Skipped once refused on this connection, or when unchanged and younger than reportMs.
        // With reportMs 60000, an unchanged report sent 20 s ago is skipped and one sent 61 s ago
        // is resent.
        if (reportRefused ||
            (sentAt.isValid() && now == sent && sentAt.elapsed() < options_.reportMs))
            return;
        try {
            central::reportState(*conn, settings_.station, now);
        } catch (const CentralError& e) {
            if (e.kind() != Kind::Refused)
                throw;
            // Reset at the next connection, so the refusal is logged at most once per connection.
            reportRefused = true;
            qCWarning(lcCentral).noquote()
                << "central server refused the station state:" << e.text();
            return;
        }
        sent = now;
        sentAt.start();
    };
    bool linked = false; // connected, bound and listening
    while (!task.isAbortRequested()) {
        try {
            if (!conn) {
                conn =
                    std::make_unique<PgConnection>(settings_.url, settings_.key.password, limits);
                // The idle-in-transaction timeout takes the same value as the statement timeout.
                conn->execScript(
                    QStringLiteral("SET statement_timeout = %1; SET lock_timeout = %2; "
                                   "SET idle_in_transaction_session_timeout = %1")
                        .arg(options_.statementTimeoutMs)
                        .arg(options_.lockTimeoutMs));
                checkBinding();
                conn->exec(QStringLiteral("LISTEN ") + QLatin1StringView(central::kRosterChannel));
                linked = true;
                // A fresh connection reports the state at once.
                sentAt.invalidate();
                reportRefused = false;
                post([this] { onLink(Link::Online, {}); });
                // Called after LISTEN, so a roster published during the connect is either seen
                // here or announced later.
                fetchRosterIfNew();
            }
            uint64_t drained = 0; // before the inbox, so a batch handed in meanwhile wakes the wait
            (void)::read(wakeFd_, &drained, sizeof drained);
            std::optional<PushBatch> batch;
            std::optional<ReviewBatch> reviews;
            {
                const std::lock_guard lock(mutex_);
                // Both inboxes are emptied under the lock, and the object's thread may fill them
                // again at once.
                batch.swap(inbox_);
                reviews.swap(reviewInbox_);
            }
            if (batch) {
                // If this throws, nothing is posted for the batch, and onLink frees inFlight_ so
                // kick picks the rows again.
                central::pushBatch(*conn, settings_.station, *batch);
                post([this, b = std::move(*batch)] { onPushed(b); });
            }
            if (reviews) {
                central::pushReviews(*conn, settings_.station, *reviews);
                post([this, r = std::move(*reviews)] { onReviewsPushed(r); });
            }
            reportIfDue();
            // Waits up to 200 ms and returns early on a wake. True means a roster notification
            // arrived.
            if (conn->waitForNotification(200, wakeFd_))
                fetchRosterIfNew();
        } catch (const CentralError& e) {
            // Stopped comes only from an abort request, so the loop ends without any link change
            // being posted.
            if (e.kind() == Kind::Stopped)
                break;
            const Link link = e.kind() == Kind::Refused   ? Link::Refused
                              : e.kind() == Kind::Stalled ? Link::Stalled
                                                          : Link::Offline;
            post([this, link, text = e.text()] { onLink(link, text); });
            // A refused batch keeps the connection (the GUI thread holds the rows back); a
            // refused login is asked again later on a fresh one.
            if (!linked || !conn || !conn->ok() || e.kind() == Kind::Unreachable) {
                conn.reset();
                linked = false;
                pause(link == Link::Refused ? options_.refusedRetryMs : options_.retryMs);
            } else if (link == Link::Stalled) {
                // Stalled on a kept connection waits retryMs before the next round.
                pause(options_.retryMs);
            }
        }
    }
}

} // namespace qv
