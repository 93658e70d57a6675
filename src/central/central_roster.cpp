#include "central_roster.h"

#include "central_push.h"
#include "central_schema.h"
#include "pg_connection.h"

#include "records/database.h"
#include "records/sql_dialect.h"

namespace qv::central {

namespace {

QVariant timeParam(const QDateTime& t) {
    return t.isValid() ? QVariant(t.toString(QLatin1StringView(kStoredDateTimeFormat)))
                       : QVariant();
}

// Times read back through to_char(..., kPgTime).
QDateTime parseTime(const QString& s) {
    return s.isEmpty() ? QDateTime()
                       : QDateTime::fromString(s, QLatin1StringView(kStoredDateTimeFormat));
}

const char* const kPgTime = "'YYYY-MM-DD HH24:MI:SS.MS'";
// The listing's packed form yyyyMMddHHmmsszzz, made by the server: no parsing per row.
const char* const kPgStamp = "'YYYYMMDDHH24MISSMS'";

} // namespace

qint64 publishRoster(PgConnection& conn, const std::vector<HallRosterEntry>& entries) {
    PgTransaction t(conn);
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
    conn.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    roster.version = rosterVersion(conn);
    const PgResult r =
        conn.exec(QStringLiteral("SELECT name, idsn, mobile, to_char(signstart, %1), "
                                 "to_char(signstop, %1), remark FROM "
                                 "quorvant.roster ORDER BY position")
                      .arg(QLatin1StringView(kPgTime)));
    roster.entries.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        roster.entries.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 5),
                                  parseTime(r.text(i, 3)), parseTime(r.text(i, 4))});
    t.commit();
    return roster;
}

qint64 appliedRosterVersion(Database& db) {
    prepareLocal(db);
    return db.scalar(QStringLiteral("SELECT value FROM central_state WHERE key = 'roster'"))
        .toLongLong();
}

int applyRoster(Database& db, const HallRoster& roster) {
    prepareLocal(db);
    Transaction t(db);
    db.execute(QStringLiteral("DELETE FROM students WHERE signres IS NULL"));
    Query held(db, QStringLiteral("SELECT 1 FROM students WHERE name = ? AND idsn = ?"));
    Query insert(db,
                 QStringLiteral("INSERT INTO students (name, idsn, mobile, signstart, signstop, "
                                "remark) VALUES (?, ?, ?, ?, ?, ?)"));
    int added = 0;
    for (const HallRosterEntry& e : roster.entries) {
        held.reset();
        held.addBindValue(e.name).addBindValue(e.idsn);
        if (held.next())
            continue;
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
    db.execute(QStringLiteral("INSERT OR REPLACE INTO central_state (key, value) VALUES "
                              "('roster', ?)"),
               {QString::number(roster.version)});
    t.commit();
    return added;
}

std::vector<ListingRow> fetchHallRows(PgConnection& conn, HallScope scope, const QString& station) {
    const QString time = QLatin1StringView(kPgStamp);
    QString sql;
    std::vector<QVariant> params;
    if (scope == HallScope::Unverified) {
        sql = QStringLiteral("SELECT 0, name, NULL, idsn, NULL, NULL, mobile, NULL, "
                             "to_char(signstart, %1), to_char(signstop, %1), remark, NULL "
                             "FROM quorvant.roster r WHERE NOT EXISTS (SELECT 1 FROM "
                             "quorvant.results x WHERE x.idsn = r.idsn AND x.name = r.name")
                  .arg(time);
        if (!station.isEmpty()) {
            sql += QStringLiteral(" AND x.station = $1");
            params.emplace_back(station);
        }
        sql += QStringLiteral(") ORDER BY position");
    } else {
        sql = QStringLiteral("SELECT local_id, name, gender, idsn, to_char(signtime, %1), signres, "
                             "mobile, address, to_char(signstart, %1), to_char(signstop, %1), "
                             "remark, score FROM quorvant.results WHERE true")
                  .arg(time);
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
    std::vector<ListingRow> rows;
    rows.reserve(static_cast<size_t>(r.rows()));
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
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace qv::central
