/*
 * Moves the roster between the central server and a station's records. publishRoster replaces the
 * server's roster in one transaction, raises its version and notifies listeners. fetchRoster reads
 * one consistent snapshot and refuses the whole roster if it is too large or if any row breaks the
 * roster rules. applyRoster swaps the station's rows without a result for the roster's and stores
 * the version it applied; appliedRosterVersion reads that version back so it can be compared with
 * rosterVersion. fetchHallRows builds the hall-wide listing, either of results or of listed
 * persons with no result, with each row's origin.
 */
#include "central_roster.h"

#include "central_push.h"
#include "central_schema.h"
#include "pg_connection.h"

#include "records/database.h"
#include "records/manual_review.h"
#include "records/roster_rules.h"
#include "records/sql_dialect.h"

#include <QSet>

namespace qv::central {

namespace {

QVariant timeParam(const QDateTime& t) {
    // An invalid time binds as NULL; a valid one is sent as text in the stored format.
    return t.isValid() ? QVariant(t.toString(QLatin1StringView(kStoredDateTimeFormat)))
                       : QVariant();
}

// A bound read back through to_char(..., kPgBound): false for a year of more than four digits
// or before the Christian era, which the station's dates cannot hold.
bool parseBound(const QString& s, QDateTime& out) {
    // An empty text, from a NULL bound, gives a null date-time and counts as well formed.
    out = {};
    if (s.isEmpty())
        return true;
    // The AD pattern makes the server append " AD" or " BC", so a BC date fails here.
    if (!s.endsWith(QStringLiteral(" AD")))
        return false;
    out = QDateTime::fromString(s.chopped(3), QLatin1StringView(kStoredDateTimeFormat));
    // A year with more than four digits does not fit the format, so out comes back invalid.
    return out.isValid() && out.date().year() >= 1;
}

const char* const kPgBound = "'YYYY-MM-DD HH24:MI:SS.MS AD'";
const char* const kPgMs = "'YYYY-MM-DD HH24:MI:SS.MS'";
// The listing's packed form yyyyMMddHHmmsszzz, made by the server: no parsing per row.
const char* const kPgStamp = "'YYYYMMDDHH24MISSMS'";

} // namespace

QString overBound(qint64 rows) {
    return QStringLiteral("名单有 %1 人，超过中心库名单的上限 %2 人").arg(rows).arg(kMaxRosterRows);
}

qint64 publishRoster(PgConnection& conn, const std::vector<HallRosterEntry>& entries) {
    // Checked before any transaction starts, so an oversized roster leaves the server untouched.
    if (entries.size() > static_cast<size_t>(kMaxRosterRows))
        throw CentralError(overBound(static_cast<qint64>(entries.size())) +
                           QStringLiteral("，未发布。"));
    PgTransaction t(conn);
    // A full replacement: the positions are renumbered 1..n in the order of entries.
    conn.exec(QStringLiteral("DELETE FROM quorvant.roster"));
    int position = 0;
    for (const HallRosterEntry& e : entries) {
        conn.exec(
            QStringLiteral("INSERT INTO quorvant.roster (position, name, idsn, mobile, "
                           "signstart, signstop, remark) VALUES ($1, $2, $3, $4, $5, $6, $7)"),
            {++position, e.name, e.idsn, e.mobile.isEmpty() ? QVariant() : QVariant(e.mobile),
             timeParam(e.start), timeParam(e.stop),
             e.remark.isEmpty() ? QVariant() : QVariant(e.remark)});
    }
    const PgResult v = conn.exec(QStringLiteral(
        "UPDATE quorvant.roster_version SET version = version + 1, published_at = now() "
        "RETURNING version"));
    // PostgreSQL delivers a NOTIFY only when the transaction commits, so a listener never reads
    // the roster before the new one is in place.
    conn.exec(QStringLiteral("NOTIFY ") + QLatin1StringView(kRosterChannel));
    t.commit();
    return v.integer(0, 0);
}

qint64 rosterVersion(PgConnection& conn) {
    return conn.exec(QStringLiteral("SELECT version FROM quorvant.roster_version")).integer(0, 0);
}

HallRoster fetchRoster(PgConnection& conn) {
    HallRoster roster;
    PgTransaction t(conn);
    // The first statement of the transaction, so the version, the size and the rows below all come
    // from one snapshot that a concurrent publish cannot split.
    conn.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    roster.version = rosterVersion(conn);
    // refuse throws, so t is never committed and nothing is returned.
    auto refuse = [&](const QString& why) {
        throw CentralError(QStringLiteral("中心库名单第 %1 版未采用：").arg(roster.version) + why);
    };
    // Measured on the server first: an oversized roster never crosses the wire.
    const PgResult size = conn.exec(
        QStringLiteral("SELECT count(*), coalesce(sum(octet_length(name) + octet_length(idsn) + "
                       "coalesce(octet_length(mobile), 0) + coalesce(octet_length(remark), 0)), 0) "
                       "FROM quorvant.roster"));
    // Column 0 holds the row count and column 1 the total text bytes, measured with NULL mobile
    // and remark counted as 0.
    if (size.integer(0, 0) > kMaxRosterRows)
        refuse(overBound(size.integer(0, 0)) + QStringLiteral("。"));
    if (size.integer(0, 1) > kMaxRosterBytes)
        refuse(QStringLiteral("名单的文字共 %1 字节，超过上限 %2 字节。")
                   .arg(size.integer(0, 1))
                   .arg(kMaxRosterBytes));
    const PgResult r =
        conn.exec(QStringLiteral("SELECT name, idsn, mobile, to_char(signstart, %1), "
                                 "to_char(signstop, %1), remark, position FROM "
                                 "quorvant.roster ORDER BY position")
                      .arg(QLatin1StringView(kPgBound)));
    roster.entries.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        // The entry takes name, idsn, mobile and remark from columns 0, 1, 2 and 5; the bounds are
        // filled below.
        HallRosterEntry e{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 5), {}, {}};
        const bool startOk = parseBound(r.text(i, 3), e.start);
        const bool stopOk = parseBound(r.text(i, 4), e.stop);
        // Positions count from 1 below the sheet's header row, as the publication numbered them.
        const QString rowText = QString::number(r.integer(i, 6) + 1);
        // The parse results are passed in, so an unreadable bound is reported against its row as
        // well.
        const QString fault = roster::rowFault(
            {e.name, e.idsn, e.mobile, e.remark, e.start, e.stop}, rowText, startOk, stopOk);
        if (!fault.isEmpty())
            refuse(QStringLiteral("行号：") + rowText + QStringLiteral("  ") + fault);
        roster.entries.push_back(std::move(e));
    }
    t.commit();
    return roster;
}

qint64 appliedRosterVersion(Database& db) {
    // Makes sure central_state exists before it is read.
    prepareLocal(db);
    return db.scalar(QStringLiteral("SELECT value FROM central_state WHERE key = 'roster'"))
        .toLongLong();
}

int applyRoster(Database& db, const HallRoster& roster,
                const std::function<bool()>& stopRequested) {
    prepareLocal(db);
    Transaction t(db);
    // Only rows without a result are removed; every verified row stays.
    db.execute(QStringLiteral("DELETE FROM students WHERE signres IS NULL"));
    // The persons who hold a result, read once: a lookup per row would walk the table each time
    // in a file without the person index.
    QSet<QString> held;
    {
        // The same name-newline-idsn key as built for each entry below, so the two compare equal.
        Query q(db, QStringLiteral("SELECT name || char(10) || idsn AS person FROM students"));
        while (q.next())
            held.insert(q.text(QStringLiteral("person")));
    }
    Query insert(db,
                 QStringLiteral("INSERT INTO students (name, idsn, mobile, signstart, signstop, "
                                "remark) VALUES (?, ?, ?, ?, ?, ?)"));
    int added = 0;
    int seen = 0;
    for (const HallRosterEntry& e : roster.entries) {
        // Asks at every 256th entry (seen = 256, 512, …) to keep the cost low. The throw skips the
        // commit at the end.
        if (stopRequested && (++seen & 0xff) == 0 && stopRequested())
            throw CentralError(QStringLiteral("名单更新已中止"), CentralError::Kind::Stopped);
        // A person listed twice gets one row, as one already holding a result gets none.
        const QString person = e.name + QLatin1Char('\n') + e.idsn;
        if (held.contains(person))
            continue;
        // Adding the person here makes a second listing of the same name and idsn skip.
        held.insert(person);
        insert.reset();
        insert.addBindValue(e.name)
            .addBindValue(e.idsn)
            .addBindValue(e.mobile)
            .addBindValue(e.start.isValid() ? QVariant(e.start) : QVariant())
            .addBindValue(e.stop.isValid() ? QVariant(e.stop) : QVariant())
            .addBindValue(e.remark);
        insert.exec();
        ++added;
    }
    // Stored in the same transaction as the rows, so the recorded version and the station's rows
    // change together.
    db.execute(QStringLiteral("INSERT OR REPLACE INTO central_state (key, value) VALUES "
                              "('roster', ?)"),
               {QString::number(roster.version)});
    t.commit();
    return added;
}

// Headers for the five origin fields, in the order fetchHallRows fills them.
QStringList hallOriginHeaders() {
    return {QStringLiteral("核验站"), QStringLiteral("本站编号"),
            QStringLiteral("核验时间（毫秒）"), QStringLiteral("中心库接收时间"),
            QStringLiteral("上传登录名")};
}

HallRows fetchHallRows(PgConnection& conn, HallScope scope, const QString& station) {
    const QString time = QLatin1StringView(kPgStamp);
    QString sql;
    std::vector<QVariant> params;
    // The unverified scope lists roster persons with no result matching both name and idsn,
    // optionally at the given station only. NULLs pad it to the same twenty columns as the results
    // query, with 0 as the id.
    if (scope == HallScope::Unverified) {
        sql = QStringLiteral(
                  "SELECT 0, name, NULL, idsn, NULL, NULL, mobile, NULL, "
                  "to_char(signstart, %1), to_char(signstop, %1), remark, NULL, NULL, NULL, NULL, "
                  "NULL, NULL, NULL, NULL, NULL FROM quorvant.roster r WHERE NOT EXISTS (SELECT 1 "
                  "FROM "
                  "quorvant.results x WHERE x.idsn = r.idsn AND x.name = r.name")
                  .arg(time);
        if (!station.isEmpty()) {
            sql += QStringLiteral(" AND x.station = $1");
            params.emplace_back(station);
        }
        sql += QStringLiteral(") ORDER BY position");
    } else {
        // Decisions are joined on the result's full key, and their columns stay NULL where there
        // is none. Times are packed for the listing and given in milliseconds for the origin.
        sql = QStringLiteral("SELECT local_id, name, gender, idsn, to_char(signtime, %1), signres, "
                             "mobile, address, to_char(signstart, %1), to_char(signstop, %1), "
                             "remark, score, station, local_id, to_char(signtime, %2), "
                             "to_char(results.received_at, %2), results.pushed_by, v.decision, "
                             "v.operator, v.reason FROM quorvant.results LEFT JOIN "
                             "quorvant.reviews v USING (station, local_id, signtime) WHERE true")
                  .arg(time, QLatin1StringView(kPgMs));
        // Failed means a signres other than 'PASS'; under SQL comparison a NULL signres matches
        // neither scope.
        if (scope == HallScope::Passed)
            sql += QStringLiteral(" AND signres = 'PASS'");
        else if (scope == HallScope::Failed)
            sql += QStringLiteral(" AND signres <> 'PASS'");
        if (!station.isEmpty()) {
            sql += QStringLiteral(" AND station = $1");
            params.emplace_back(station);
        }
        sql += QStringLiteral(" ORDER BY signtime, station, local_id");
    }
    const PgResult r = conn.exec(sql, params);
    HallRows out;
    std::vector<ListingRow>& rows = out.rows;
    rows.reserve(static_cast<size_t>(r.rows()));
    out.origin.reserve(static_cast<size_t>(r.rows()));
    // A NULL time becomes 0. Any other time arrives already packed as digits and is read as an
    // integer.
    auto stamp = [&](int i, int c) -> Stamp { return r.isNull(i, c) ? 0 : r.integer(i, c); };
    for (int i = 0; i < r.rows(); ++i) {
        ListingRow row;
        row.id = r.integer(i, 0);
        row.name = r.text(i, 1);
        row.gender = r.text(i, 2);
        row.idsn = r.text(i, 3);
        row.signtime = stamp(i, 4);
        row.signres = r.text(i, 5);
        row.mobile = r.text(i, 6);
        row.address = r.text(i, 7);
        row.signstart = stamp(i, 8);
        row.signstop = stamp(i, 9);
        row.remark = r.text(i, 10);
        if (!r.isNull(i, 11))
            row.score = r.text(i, 11).toFloat();
        row.reviewVerdict = ManualReviews::verdictText(r.text(i, 17));
        row.reviewOperator = r.text(i, 18);
        row.reviewReason = r.text(i, 19);
        rows.push_back(std::move(row));
        // The origin holds station, local ID, signtime, received time and login. The local ID
        // stays empty where its column is NULL, as in roster rows.
        out.origin.push_back({r.text(i, 12), r.isNull(i, 13) ? QString() : r.text(i, 13),
                              r.text(i, 14), r.text(i, 15), r.text(i, 16)});
    }
    return out;
}

} // namespace qv::central
