/*
 * Keeps track of which local results and manual-review decisions the central PostgreSQL server
 * holds, and sends the rest. pendingBatch and pendingReviews read rows whose key is not yet in
 * central_sent or central_review_sent. pushBatch and pushReviews insert them on the server in one
 * transaction. acknowledge and acknowledgeReviews then record the keys locally, so a crash between
 * the two only causes a harmless resend. The key is the local ID plus the stored signtime text, so
 * a row verified again is pending once more. Every query here needs the tables that prepareLocal
 * creates.
 */
#include "central_push.h"

#include "pg_connection.h"

#include "records/database.h"
#include "records/manual_review.h"

namespace qv::central {

namespace {

// signtime || '' reads the stored text itself, not a parsed date-time.
QString pendingSql(bool photos, bool count, bool from = false) {
    // A result is pending when it has both a verdict and a time, and no central_sent row has the
    // same ID and the same stored time.
    const QString where = QStringLiteral(
        " FROM students s WHERE s.signres IS NOT NULL AND s.signtime IS NOT NULL AND NOT EXISTS "
        "(SELECT 1 FROM central_sent c WHERE c.student_id = s.ID AND c.signtime = s.signtime)");
    // The count shares the same condition, so it agrees with what unbounded batches would return;
    // from and limit do not apply.
    if (count)
        return QStringLiteral("SELECT count(*)") + where;
    // Without photos the two columns are still selected, as NULL, so the reader uses the same
    // names either way. Ordering by time and then ID gives a stable oldest-first order for from
    // and LIMIT.
    return QStringLiteral("SELECT s.ID AS id, s.signtime || '' AS stamp, s.idsn, s.name, "
                          "s.gender, s.folk, s.birthday, s.address, s.agency, s.valid, "
                          "s.signres, s.score, s.mobile, s.signstart || '' AS startText, "
                          "s.signstop || '' AS stopText, s.remark") +
           (photos ? QStringLiteral(", s.IdPhoto AS idphoto, s.photo AS photo")
                   : QStringLiteral(", NULL AS idphoto, NULL AS photo")) +
           where + (from ? QStringLiteral(" AND s.signtime >= ?") : QString()) +
           QStringLiteral(" ORDER BY s.signtime, s.ID LIMIT ?");
}

// Notes each row's key (local ID, stored time) in one transaction.
template <class Rows>
void noteAcknowledged(Database& db, const QString& tableAndColumns, const Rows& rows) {
    // All the keys are noted together or none are.
    Transaction t(db);
    // OR IGNORE makes noting an already noted key harmless; the row keeps its first acked_at.
    Query q(db, QStringLiteral("INSERT OR IGNORE INTO ") + tableAndColumns +
                    QStringLiteral(" VALUES (?, ?)"));
    for (const auto& r : rows) {
        q.reset();
        // Rows must have localId and signtime members; for reviews signtime fills result_time.
        q.addBindValue(r.localId).addBindValue(r.signtime);
        q.exec();
    }
    t.commit();
}

} // namespace

void prepareLocal(Database& db) {
    // IF NOT EXISTS makes this safe to repeat; the roster code calls it before each use.
    db.executeNative(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS central_sent (student_id INTEGER NOT NULL, "
        "signtime TEXT NOT NULL, acked_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
        "PRIMARY KEY (student_id, signtime));"
        "CREATE TABLE IF NOT EXISTS central_state (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE IF NOT EXISTS central_review_sent (student_id INTEGER NOT NULL, "
        "result_time TEXT NOT NULL, acked_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
        "PRIMARY KEY (student_id, result_time))"));
    ManualReviews::prepare(db);
}

PushBatch pendingBatch(Database& db, int limit, bool photos, const QString& from) {
    PushBatch batch;
    // An empty from means no lower bound. The >= bound reads rows at that exact time again, and
    // NOT EXISTS drops the ones already acknowledged.
    Query q(db, pendingSql(photos, false, !from.isEmpty()));
    // Binding order follows the placeholders: the from bound, then LIMIT.
    if (!from.isEmpty())
        q.addBindValue(from);
    q.addBindValue(limit);
    while (q.next()) {
        PushRow r;
        r.localId = q.integer(QStringLiteral("id"));
        r.signtime = q.text(QStringLiteral("stamp"));
        r.idsn = q.text(QStringLiteral("idsn"));
        r.name = q.text(QStringLiteral("name"));
        r.gender = q.text(QStringLiteral("gender"));
        r.folk = q.text(QStringLiteral("folk"));
        r.birthday = q.text(QStringLiteral("birthday"));
        r.address = q.text(QStringLiteral("address"));
        r.agency = q.text(QStringLiteral("agency"));
        r.valid = q.text(QStringLiteral("valid"));
        r.signres = q.text(QStringLiteral("signres"));
        // A NULL score leaves an empty QVariant, which is the same empty value textOrNull uses for
        // NULL.
        if (!q.isNull(QStringLiteral("score")))
            r.score = static_cast<double>(q.single(QStringLiteral("score")));
        r.mobile = q.text(QStringLiteral("mobile"));
        r.signstart = q.text(QStringLiteral("startText"));
        r.signstop = q.text(QStringLiteral("stopText"));
        r.remark = q.text(QStringLiteral("remark"));
        r.idphoto = q.bytes(QStringLiteral("idphoto"));
        r.photo = q.bytes(QStringLiteral("photo"));
        batch.push_back(std::move(r));
    }
    return batch;
}

qint64 pendingCount(Database& db) {
    // Counts every pending result, without from or a limit.
    return db.scalar(pendingSql(false, true)).toLongLong();
}

void acknowledge(Database& db, const PushBatch& batch) {
    noteAcknowledged(db, QStringLiteral("central_sent (student_id, signtime)"), batch);
}

qint64 pushBatch(PgConnection& conn, const QString& station, const PushBatch& batch,
                 const std::function<void(int)>& afterRow) {
    // With no conflict target, a row that clashes with any unique key on the server is skipped and
    // affects 0 rows. That is why stored counts only the rows that were new.
    static const QString insert = QStringLiteral(
        "INSERT INTO quorvant.results (station, local_id, signtime, idsn, name, gender, folk, "
        "birthday, address, agency, valid, signres, score, mobile, signstart, signstop, remark, "
        "idphoto, photo) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
        "$15, $16, $17, $18, $19) ON CONFLICT DO NOTHING");
    // Empty texts and byte arrays go up as NULL. The key fields and signres are sent as they are.
    auto textOrNull = [](const QString& s) { return s.isEmpty() ? QVariant() : QVariant(s); };
    auto bytesOrNull = [](const QByteArray& b) { return b.isEmpty() ? QVariant() : QVariant(b); };
    // Any exec that throws leaves t uncommitted, so none of the batch's rows remain on the server.
    PgTransaction t(conn);
    qint64 stored = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        const PushRow& r = batch[i];
        stored +=
            conn.exec(insert, {station, r.localId, r.signtime, textOrNull(r.idsn),
                               textOrNull(r.name), textOrNull(r.gender), textOrNull(r.folk),
                               textOrNull(r.birthday), textOrNull(r.address), textOrNull(r.agency),
                               textOrNull(r.valid), r.signres, r.score, textOrNull(r.mobile),
                               textOrNull(r.signstart), textOrNull(r.signstop),
                               textOrNull(r.remark), bytesOrNull(r.idphoto), bytesOrNull(r.photo)})
                .affected();
        // Runs after row i's insert and before the commit, so a failure here still discards the
        // whole batch.
        if (afterRow)
            afterRow(static_cast<int>(i));
    }
    t.commit();
    return stored;
}

void reportState(PgConnection& conn, const QString& station, const StationReport& report) {
    // One state row per station: the first report inserts it, and later reports overwrite every
    // field.
    conn.exec(QStringLiteral("INSERT INTO quorvant.station_state (station, waiting, version, "
                             "liveness, threshold) VALUES ($1, $2, $3, $4, $5) ON CONFLICT "
                             "(station) DO UPDATE SET waiting = $2, version = $3, liveness = $4, "
                             "threshold = $5"),
              {station, report.waiting, report.version, report.liveness, report.threshold});
}

} // namespace qv::central

namespace qv::central {

namespace {

// The join to central_sent on result_time = signtime holds back a decision until its result is
// acknowledged. NOT EXISTS drops decisions that were already sent.
const QString kPendingReviews = QStringLiteral(
    " FROM manual_review r JOIN central_sent c ON c.student_id = r.student_id AND c.signtime = "
    "r.result_time WHERE NOT EXISTS (SELECT 1 FROM central_review_sent x WHERE x.student_id = "
    "r.student_id AND x.result_time = r.result_time)");

} // namespace

ReviewBatch pendingReviews(Database& db, int limit) {
    ReviewBatch batch;
    // Oldest decision first; LIMIT caps the batch.
    Query q(db, QStringLiteral("SELECT r.student_id, r.result_time, r.decision, r.reason, "
                               "r.operator, r.decided_at || '' AS decided") +
                    kPendingReviews + QStringLiteral(" ORDER BY r.decided_at LIMIT ?"));
    q.addBindValue(limit);
    while (q.next())
        batch.push_back({q.integer(QStringLiteral("student_id")),
                         q.text(QStringLiteral("result_time")), q.text(QStringLiteral("decision")),
                         q.text(QStringLiteral("reason")), q.text(QStringLiteral("operator")),
                         q.text(QStringLiteral("decided"))});
    return batch;
}

qint64 pendingReviewCount(Database& db) {
    // Also those whose result still waits to go up; not those of a result replaced before it
    // went (a row verified again), which never will.
    return db
        .scalar(QStringLiteral(
            "SELECT count(*) FROM manual_review r WHERE NOT EXISTS (SELECT 1 FROM "
            "central_review_sent x WHERE x.student_id = r.student_id AND x.result_time = "
            "r.result_time) AND (EXISTS (SELECT 1 FROM central_sent c WHERE c.student_id = "
            "r.student_id AND c.signtime = r.result_time) OR EXISTS (SELECT 1 FROM students s "
            "WHERE s.ID = r.student_id AND s.signtime || '' = r.result_time))"))
        .toLongLong();
}

void acknowledgeReviews(Database& db, const ReviewBatch& batch) {
    noteAcknowledged(db, QStringLiteral("central_review_sent (student_id, result_time)"), batch);
}

qint64 pushReviews(PgConnection& conn, const QString& station, const ReviewBatch& batch) {
    static const QString insert = QStringLiteral(
        "INSERT INTO quorvant.reviews (station, local_id, signtime, decision, reason, operator, "
        "decided_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT DO NOTHING");
    PgTransaction t(conn);
    qint64 stored = 0;
    // The parameters follow $1..$7 in the order of the insert's columns.
    for (const ReviewPushRow& r : batch)
        stored += conn.exec(insert, {station, r.localId, r.signtime, r.decision, r.reason,
                                     r.operatorName, r.decidedAt})
                      .affected();
    t.commit();
    return stored;
}

} // namespace qv::central
