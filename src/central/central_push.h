#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

namespace qv {

class Database;
class PgConnection;

// One result as it goes to the hall: a students row with a result, keyed by its local ID and
// the stored text of its signtime (a row verified again, or an ID reused after a clear, is
// another event).
struct PushRow {
    qint64 localId = 0;
    QString signtime; // stored text
    QString idsn, name, gender, folk, birthday, address, agency, valid, signres;
    QVariant score;
    QString mobile, signstart, signstop, remark;
    QByteArray idphoto, photo;
};
using PushBatch = std::vector<PushRow>;

// What a station tells the hall of itself besides its results.
struct StationReport {
    QString version{};
    bool liveness = false;
    double threshold = 0;
    qint64 waiting = 0; // results not yet acknowledged
    bool operator==(const StationReport&) const = default;
};

// The operator's decision about a result the hall holds, keyed as that result.
struct ReviewPushRow {
    qint64 localId = 0;
    QString signtime; // the result's stored text
    QString decision, reason, operatorName, decidedAt;
};
using ReviewBatch = std::vector<ReviewPushRow>;

namespace central {

// Creates the station's own bookkeeping tables in the records file when missing; the tables of
// the records themselves are not touched.
void prepareLocal(Database& db);
// Results the server has not acknowledged, oldest first; from (a stored signtime) skips the
// older rows, which the caller knows to be acknowledged.
PushBatch pendingBatch(Database& db, int limit, bool photos, const QString& from = {});
qint64 pendingCount(Database& db);
// Notes the batch as acknowledged, in one transaction; run only after the server's commit.
void acknowledge(Database& db, const PushBatch& batch);

// Sends the batch in one transaction. Rows the server already holds are left as they are, so a
// resend after any crash changes nothing. Returns the rows newly stored. afterRow(i) runs after
// row i was sent (a seam for tests that break the connection mid-batch). Throws CentralError;
// then nothing of the batch was committed.
qint64 pushBatch(PgConnection& conn, const QString& station, const PushBatch& batch,
                 const std::function<void(int)>& afterRow = {});

// Writes the station's state row (the server stamps the time and the login). Throws CentralError.
void reportState(PgConnection& conn, const QString& station, const StationReport& report);

// Decisions not yet acknowledged whose result the server has acknowledged, oldest first: a
// decision never goes up before its result.
ReviewBatch pendingReviews(Database& db, int limit);
// Decisions still to go up, with those whose result goes first.
qint64 pendingReviewCount(Database& db);
void acknowledgeReviews(Database& db, const ReviewBatch& batch);
// Sends the decisions in one transaction, as pushBatch sends results.
qint64 pushReviews(PgConnection& conn, const QString& station, const ReviewBatch& batch);

} // namespace central
} // namespace qv
