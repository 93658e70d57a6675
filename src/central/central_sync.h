#pragma once

#include "central_push.h"
#include "central_roster.h"
#include "central_settings.h"

#include "core/prompter.h"
#include "core/task.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

class Database;
class Prompter;

// The station's link to the hall server. Lives on the GUI thread beside the one records
// connection: it reads the unacknowledged results there, hands them in batches to a worker
// thread that alone talks to the server (each batch one transaction), and writes the
// acknowledgement after the server's commit. The hall's roster arrives at connection and on
// each publication and replaces the local roster rows between attempts.
class CentralSync : public QObject {
    Q_OBJECT
public:
    struct Options {
        int batchSize = 100;
        int retryMs = 5000; // between connection attempts while the server is away
        // A batch or a login the server refused is tried again no sooner than this (or at a
        // new connection): a refusal does not cure itself every few seconds.
        int refusedRetryMs = 60000;
        // The station's session: a statement, and a wait for a lock, end after these; an
        // exchange without any answer is given up a little later.
        int statementTimeoutMs = 10000;
        int lockTimeoutMs = 5000;
        // True while an attempt runs: the roster waits until it has ended.
        std::function<bool()> attemptRunning;
        // Where a failure ends: the worker's (the link stops) and that of the work it hands to
        // the GUI thread (the link goes on). Without it, only the journal hears of them.
        Prompter* prompter = nullptr;
        // The station's settings for its state row on the hall, read on the GUI thread (the
        // waiting count is the link's own); the row is written on a change and at least this
        // often while linked, so the hall sees a silent station as gone.
        std::function<StationReport()> report{};
        int reportMs = 5000;
    };

    CentralSync(Database& db, CentralSettings settings, Options options, QObject* parent = nullptr);
    ~CentralSync() override;
    CentralSync(const CentralSync&) = delete;
    CentralSync& operator=(const CentralSync&) = delete;

    // Starts the worker; nothing happens when the settings leave the link off or refused.
    void start();
    // Stops the worker and waits for it; unacknowledged rows wait for the next start.
    void stop();
    // A result was written locally: count it and push it.
    void resultRecorded();

    // The server answers and takes this station's results.
    bool online() const { return link_ == Link::Online; }
    qint64 pending() const { return pending_; }
    // "中心库已同步", "中心库离线，待上传 n 条", "中心库无响应，…", "中心库拒收，…"; empty while
    // the link is off.
    QString statusText() const;
    // The last server fault, for the system information dialog; never holds the password.
    QString lastError() const { return lastError_; }
    const CentralSettings& settings() const { return settings_; }

signals:
    void statusChanged(const QString& text);
    // The hall's roster replaced the local roster rows.
    void rosterApplied(int added);
    // The server committed these results and the records file notes them as sent.
    void acknowledged(const QList<qint64>& localIds);

private:
    Prompter& prompter() const {
        return options_.prompter ? *options_.prompter : journalOnlyPrompter();
    }
    void work(ThreadTask& task);
    // Runs fn on the GUI thread behind the guard.
    void post(std::function<void()> fn);
    // Runs fn now; a failure ends in the journal and the general error report.
    void runStep(const std::function<void()>& fn);
    void workerEnded();
    void kick();
    enum class Link { Connecting, Online, Offline, Stalled, Refused };
    // The worker's news of the link; reason empty for Online.
    void onLink(Link link, const QString& reason);
    void onPushed(const PushBatch& batch);
    void onReviewsPushed(const ReviewBatch& batch);
    void onRoster(const HallRoster& roster);
    void onRosterRefused(const QString& reason);
    void applyPendingRoster();
    void rosterApplyEnded();
    void updateStatus();
    void wake();
    void recountSoon();
    void recount();
    // Hands the worker the state row as it stands now.
    void snapshotReport();

    Database& db_;
    CentralSettings settings_;
    Options options_;
    std::unique_ptr<ThreadTask> worker_;
    int wakeFd_ = -1;

    // GUI thread
    bool inFlight_ = false;
    Link link_ = Link::Connecting;
    qint64 pending_ = 0;
    QString lastError_;
    QString journalled_; // the last reason written to the journal: each is written once
    QString shownStatus_, shownError_;
    QElapsedTimer refusedAt_; // valid while a refusal holds the pushes back
    std::optional<HallRoster> waitingRoster_;
    // The roster's rows go in on a worker with a records connection of its own.
    std::unique_ptr<ThreadTask> rosterApply_;
    qint64 applyingVersion_ = 0;
    int applied_ = 0;
    QTimer rosterRetry_;
    // Every result older than this stored signtime is acknowledged: the batch query starts here
    // instead of walking the whole table each time.
    QString scanFrom_;
    // The exact count walks the table: at most once a second, adjusted by hand meanwhile.
    QTimer recount_;
    QTimer reportTimer_;

    // shared with the worker
    std::mutex mutex_;
    std::optional<PushBatch> inbox_;
    std::optional<ReviewBatch> reviewInbox_; // once every result is up
    StationReport report_;
    std::atomic<qint64> appliedVersion_{0};
};

} // namespace qv
