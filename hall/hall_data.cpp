/*
 * Serves the hall pages' figures from the central PostgreSQL database: each method leases a pooled
 * read-only connection, runs fixed queries and turns the rows into JSON. The queries that return
 * results all select resultColumns() and convert with resultRow(), which reads columns by
 * position. Connections come from take() and go back through give() by way of the Lease guard,
 * which drops a broken one. The overview is cached and recomputed only after resultsChanged()
 * moves the generation counter. checkSupervisor, with conninfoAs, verifies a supervisor login by
 * connecting as it.
 */
#include "hall_data.h"

#include "central/central_schema.h"

#include <QRegularExpression>
#include <QStringList>
#include <libpq-fe.h>

namespace qv::hall {

namespace {

// Every pooled connection and every sign-in check uses these limits: 5 s to connect and 15000 ms
// per exchange.
const PgLimits kLimits{.connectTimeoutSeconds = 5, .exchangeTimeoutMs = 15000, .stopRequested = {}};

// The key of a result as the announcements and the photo addresses carry it.
const char* const kKey = "to_char(x.signtime, 'YYYY-MM-DD HH24:MI:SS.MS')";
// kKey carries milliseconds and goes out as each row's "key"; kShown, without them, goes out as
// its "time".
const char* const kShown = "to_char(x.signtime, 'YYYY-MM-DD HH24:MI:SS')";

// SQL NULL becomes JSON null, so the page can tell an absent value from an empty string.
json textOrNull(const PgResult& r, int row, int column) {
    return r.isNull(row, column) ? json(nullptr) : json(r.text(row, column).toStdString());
}

json numberOrNull(const PgResult& r, int row, int column) {
    return r.isNull(row, column) ? json(nullptr) : json(r.text(row, column).toDouble());
}

// PostgreSQL's text form of a boolean is "t" or "f", so anything but "t" reads as false.
json boolOrNull(const PgResult& r, int row, int column) {
    return r.isNull(row, column) ? json(nullptr) : json(r.text(row, column) == QStringLiteral("t"));
}

// The result columns the pages show, from results x joined with station_state s and with the
// operator's decision v (kReviewJoin).
QString resultColumns() {
    // resultRow reads these sixteen columns by index (0 station through 15 reason), so an added or
    // reordered column must be changed in both places; %1 and %2 become the key and the shown
    // time.
    return QStringLiteral("x.station, x.local_id, %1, %2, x.name, x.idsn, x.signres, x.score, "
                          "x.remark, s.threshold, s.liveness, x.idphoto IS NOT NULL, "
                          "x.photo IS NOT NULL, v.decision, v.operator, v.reason")
        .arg(QLatin1StringView(kKey), QLatin1StringView(kShown));
}

// A LEFT JOIN, so results without a decision still appear with columns 13 to 15 null; it matches
// on all three key columns.
const QString kReviewJoin =
    QStringLiteral(" LEFT JOIN quorvant.reviews v ON v.station = x.station AND v.local_id = "
                   "x.local_id AND v.signtime = x.signtime");

// Columns 11 and 12 are IS NOT NULL tests, so they are never null and only report whether a photo
// exists; the photo bytes are fetched separately through photo().
json resultRow(const PgResult& r, int i) {
    return json{{"station", r.text(i, 0).toStdString()},
                {"localId", r.integer(i, 1)},
                {"key", r.text(i, 2).toStdString()},
                {"time", r.text(i, 3).toStdString()},
                {"name", textOrNull(r, i, 4)},
                {"idsn", textOrNull(r, i, 5)},
                {"result", r.text(i, 6).toStdString()},
                {"score", numberOrNull(r, i, 7)},
                {"remark", textOrNull(r, i, 8)},
                {"threshold", numberOrNull(r, i, 9)},
                {"liveness", boolOrNull(r, i, 10)},
                {"cardPhoto", r.text(i, 11) == QStringLiteral("t")},
                {"livePhoto", r.text(i, 12) == QStringLiteral("t")},
                // The operator's decision after the refusal; null when none.
                {"review", r.isNull(i, 13) ? json(nullptr)
                                           : json{{"decision", r.text(i, 13).toStdString()},
                                                  {"operator", r.text(i, 14).toStdString()},
                                                  {"reason", r.text(i, 15).toStdString()}}}};
}

// Backslash is escaped first so the escapes added for % and _ are not doubled, then the text is
// wrapped in % to match anywhere; with PostgreSQL's default LIKE escape of backslash, "a_b"
// becomes "%a\_b%" and matches only a literal underscore.
QString likePattern(const QString& search) {
    QString escaped = search;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('%'), QStringLiteral("\\%"))
        .replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// Quotes a value for libpq key=value text, where backslash and single quote must be escaped inside
// single quotes: it's becomes 'it\'s'.
QString quotedValue(const QString& v) {
    QString q = v;
    q.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

} // namespace

// Parses any form libpq accepts, URI or key=value, and rebuilds it as key=value text, keeping
// every option that has a value except the credentials; the parser's error text is freed and not
// shown.
QString conninfoAs(const QString& url, const QString& login) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.toUtf8().constData(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        throw CentralError(QStringLiteral("中心库地址无法解析：") + redactedConninfo(url));
    }
    QStringList parts;
    // PQconninfoParse returns an array ended by an entry with a null keyword; options without a
    // value are skipped.
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        const QString keyword = QString::fromUtf8(o->keyword);
        if (o->val == nullptr || keyword == QStringLiteral("user") ||
            keyword == QStringLiteral("password") || keyword == QStringLiteral("passfile"))
            continue;
        parts << keyword + QLatin1Char('=') + quotedValue(QString::fromUtf8(o->val));
    }
    PQconninfoFree(options);
    // The supervisor's password is the one typed, never one from a password file.
    parts << QStringLiteral("passfile=/dev/null");
    // The user is appended after the copied options and quoted, so a login containing spaces or
    // quotes stays one value.
    parts << QStringLiteral("user=") + quotedValue(login);
    return parts.join(QLatin1Char(' '));
}

SignInResult checkSupervisor(const QString& url, const QString& login, const QByteArray& password) {
    // Input that cannot be a valid login is answered as a wrong password without reaching the
    // server; an embedded NUL would cut the string short in the C interfaces.
    if (login.isEmpty() || password.isEmpty() || login.size() > 63 || password.size() > 1024 ||
        login.contains(QChar(0)) || password.contains('\0'))
        return SignInResult::WrongPassword;
    std::unique_ptr<PgConnection> conn;
    try {
        conn = std::make_unique<PgConnection>(conninfoAs(url, login), password, kLimits);
    } catch (const CentralError& e) {
        // isLoginRefused separates a rejected login, counted as a wrong password, from any other
        // connection failure, reported as the server being down.
        return isLoginRefused(e) ? SignInResult::WrongPassword : SignInResult::ServerDown;
    }
    try {
        // session_user is the login just authenticated; the MEMBER test accepts direct or
        // inherited membership, and the login must hold the supervisor role while holding no
        // station role.
        const PgResult r = conn->exec(QStringLiteral(
            "SELECT pg_has_role(session_user, 'quorvant_supervisor', 'MEMBER') AND NOT "
            "pg_has_role(session_user, 'quorvant_station', 'MEMBER')"));
        return r.text(0, 0) == QStringLiteral("t") ? SignInResult::Allowed
                                                   : SignInResult::NotSupervisor;
    } catch (const CentralError& e) {
        // A query the server refuses means the login may not see the hall; any other failure means
        // the server is down.
        return e.kind() == CentralError::Kind::Refused ? SignInResult::NotSupervisor
                                                       : SignInResult::ServerDown;
    }
}

// Borrows a pooled connection for one scope and gives it back on destruction only when ok()
// reports it usable; otherwise the unique_ptr closes it. If take() throws, no Lease exists and
// nothing is returned.
class HallData::Lease {
public:
    explicit Lease(HallData& data) : data_(data), conn_(data.take()) {}
    ~Lease() {
        if (conn_ && conn_->ok())
            data_.give(std::move(conn_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PgConnection& operator*() { return *conn_; }
    PgConnection* operator->() { return conn_.get(); }

private:
    HallData& data_;
    std::unique_ptr<PgConnection> conn_;
};

// No connection is opened here; the pool fills as leases end, up to poolSize.
HallData::HallData(QString url, int poolSize) : url_(std::move(url)), poolSize_(poolSize) {}

std::unique_ptr<PgConnection> HallData::connect() const {
    auto conn = std::make_unique<PgConnection>(url_, QByteArray(), kLimits);
    // The page changes nothing in the hall, whatever the login may.
    conn->execScript(QStringLiteral("SET statement_timeout = 10000; "
                                    "SET default_transaction_read_only = on"));
    // Both settings last for the session, so every pooled reuse stays read-only and each statement
    // is bounded to 10 s.
    return conn;
}

// The lock covers only the idle list, so a slow connect() for one caller does not block others;
// the most recently returned connection is reused first.
std::unique_ptr<PgConnection> HallData::take() {
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return conn;
        }
    }
    return connect();
}

// With poolSize connections already idle, the extra one is dropped as its unique_ptr goes out of
// scope, which keeps the pool bounded after a burst of concurrent requests.
void HallData::give(std::unique_ptr<PgConnection> conn) {
    const std::lock_guard lock(mutex_);
    if (static_cast<int>(idle_.size()) < poolSize_)
        idle_.push_back(std::move(conn));
}

json HallData::overview() {
    // Holding overviewMutex_ through the whole computation makes concurrent pages wait for one
    // computation instead of each scanning the table.
    const std::lock_guard once(overviewMutex_);
    // The generation is read before querying: if resultsChanged() moves it from 3 to 4 meanwhile,
    // the cache is stored as 3 and the next call recomputes. On the first call overview_ is empty,
    // so generation 0 still computes.
    const quint64 generation = generation_;
    if (overview_ && overviewGeneration_ == generation)
        return *overview_;
    Lease conn(*this);
    // latest keeps each ID number's newest result (DISTINCT ON with signtime DESC); the outer
    // aggregate always yields one row, so row 0 exists even on an empty table. Columns: all
    // results, persons verified, persons whose latest passed, persons whose latest did not, roster
    // size, roster persons with no result at all.
    const PgResult counts = conn->exec(QStringLiteral(
        "WITH latest AS (SELECT DISTINCT ON (idsn) idsn, signres FROM quorvant.results "
        "WHERE idsn IS NOT NULL ORDER BY idsn, signtime DESC) "
        "SELECT (SELECT count(*) FROM quorvant.results), count(*), "
        "count(*) FILTER (WHERE signres = 'PASS'), count(*) FILTER (WHERE signres <> 'PASS'), "
        "(SELECT count(*) FROM quorvant.roster), "
        "(SELECT count(*) FROM quorvant.roster r WHERE NOT EXISTS "
        "(SELECT 1 FROM quorvant.results x WHERE x.idsn = r.idsn)) FROM latest"));
    // Bins the results of the latest result's day into 15-minute slots aligned to midnight and
    // returns each slot's start in epoch seconds, so a result at 09:07 falls in 09:00. Empty slots
    // produce no row, and an empty table yields none because max() is NULL.
    const PgResult chart = conn->exec(QStringLiteral(
        "SELECT extract(epoch FROM date_bin('15 minutes', signtime, timestamp '2000-01-01'))"
        "::bigint, count(*) FILTER (WHERE signres = 'PASS'), count(*) FILTER (WHERE signres <> "
        "'PASS') FROM quorvant.results WHERE signtime >= (SELECT date_trunc('day', max(signtime)) "
        "FROM quorvant.results) GROUP BY 1 ORDER BY 1"));
    json quarters = json::array();
    for (int i = 0; i < chart.rows(); ++i)
        quarters.push_back({chart.integer(i, 0), chart.integer(i, 1), chart.integer(i, 2)});
    // Ordered by arrival at the centre, with station time breaking ties; at most 20 rows.
    const PgResult latest = conn->exec(
        QStringLiteral("SELECT %1 FROM quorvant.results x LEFT JOIN quorvant.station_state s "
                       "USING (station)%2 ORDER BY x.received_at DESC, x.signtime DESC LIMIT 20")
            .arg(resultColumns(), kReviewJoin));
    json rows = json::array();
    for (int i = 0; i < latest.rows(); ++i)
        rows.push_back(resultRow(latest, i));
    overview_ = json{{"results", counts.integer(0, 0)}, {"verified", counts.integer(0, 1)},
                     {"passed", counts.integer(0, 2)},  {"failed", counts.integer(0, 3)},
                     {"roster", counts.integer(0, 4)},  {"notYet", counts.integer(0, 5)},
                     {"quarters", std::move(quarters)}, {"latest", std::move(rows)},
                     {"generation", generation}};
    overviewGeneration_ = generation;
    // Returned by value, so each caller gets its own copy of the cached JSON.
    return *overview_;
}

json HallData::stations() {
    Lease conn(*this);
    // UNION removes duplicates, so a station appears once whether known from its binding, its
    // state row or its results; coalesce makes reached false when there is no state row, and
    // results is 0 for a station without results.
    const PgResult r = conn->exec(QStringLiteral(
        "WITH r AS (SELECT station, max(signtime) AS last_result, count(*) AS results "
        "FROM quorvant.results GROUP BY station), "
        "names AS (SELECT station FROM quorvant.station_logins UNION SELECT station FROM "
        "quorvant.station_state UNION SELECT station FROM r) "
        "SELECT n.station, coalesce(now() - s.last_seen < interval '15 seconds', false), "
        "s.waiting, s.version, s.liveness, s.threshold, "
        "to_char(s.last_seen, 'YYYY-MM-DD HH24:MI:SS'), "
        "to_char(r.last_result, 'YYYY-MM-DD HH24:MI:SS'), coalesce(r.results, 0) "
        "FROM names n LEFT JOIN quorvant.station_state s USING (station) "
        "LEFT JOIN r USING (station) ORDER BY n.station"));
    json out = json::array();
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({{"station", r.text(i, 0).toStdString()},
                       {"reached", r.text(i, 1) == QStringLiteral("t")},
                       {"waiting", r.isNull(i, 2) ? json(nullptr) : json(r.integer(i, 2))},
                       {"version", textOrNull(r, i, 3)},
                       {"liveness", boolOrNull(r, i, 4)},
                       {"threshold", numberOrNull(r, i, 5)},
                       {"lastSeen", textOrNull(r, i, 6)},
                       {"lastResult", textOrNull(r, i, 7)},
                       {"results", r.integer(i, 8)}});
    return out;
}

json HallData::roster(const QString& search, const QString& filter, int limit) {
    static const QStringList filters{QStringLiteral("all"), QStringLiteral("notyet"),
                                     QStringLiteral("passed"), QStringLiteral("failed")};
    // An unknown filter falls back to "all" instead of failing, so the SQL only ever sees one of
    // the four known words.
    const QString f = filters.contains(filter) ? filter : QStringLiteral("all");
    Lease conn(*this);
    // The search goes in twice: raw as $1 to switch the text test off when empty, and as a LIKE
    // pattern as $2. The LATERAL subquery picks each person's newest result or NULLs, which
    // "notyet" tests; "failed" uses <>, so persons without a result are not failed. count(*) OVER
    // () is computed before LIMIT, so each row carries the full match count.
    const PgResult r = conn->exec(
        QStringLiteral(
            "SELECT r.position, r.name, r.idsn, r.remark, l.signres, "
            "to_char(l.signtime, 'YYYY-MM-DD HH24:MI:SS'), l.station, count(*) OVER () "
            "FROM quorvant.roster r LEFT JOIN LATERAL (SELECT x.signres, x.signtime, x.station "
            "FROM quorvant.results x WHERE x.idsn = r.idsn ORDER BY x.signtime DESC LIMIT 1) l "
            "ON true WHERE ($1 = '' OR r.name LIKE $2 OR r.idsn LIKE $2) AND ($3 = 'all' OR "
            "($3 = 'notyet' AND l.signres IS NULL) OR ($3 = 'passed' AND l.signres = 'PASS') OR "
            "($3 = 'failed' AND l.signres <> 'PASS')) ORDER BY r.position LIMIT $4"),
        {search, likePattern(search), f, limit});
    json rows = json::array();
    for (int i = 0; i < r.rows(); ++i)
        rows.push_back({{"position", r.integer(i, 0)},
                        {"name", r.text(i, 1).toStdString()},
                        {"idsn", r.text(i, 2).toStdString()},
                        {"remark", textOrNull(r, i, 3)},
                        {"result", textOrNull(r, i, 4)},
                        {"time", textOrNull(r, i, 5)},
                        {"station", textOrNull(r, i, 6)}});
    // With no matching rows there is no row to read the window count from, so the total is 0.
    return json{{"total", r.rows() > 0 ? r.integer(0, 7) : 0}, {"rows", std::move(rows)}};
}

json HallData::failures(int limit) {
    Lease conn(*this);
    // Any result other than PASS counts as a failure, newest first by station time; the limit is
    // bound as a parameter.
    const PgResult r = conn->exec(
        QStringLiteral("SELECT %1 FROM quorvant.results x LEFT JOIN quorvant.station_state s "
                       "USING (station)%2 WHERE x.signres <> 'PASS' ORDER BY x.signtime DESC "
                       "LIMIT $1")
            .arg(resultColumns(), kReviewJoin),
        {limit});
    json out = json::array();
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(resultRow(r, i));
    return out;
}

// Uses the connection passed in, not a leased one, and queries only when at least one payload is a
// well-formed key.
json HallData::resultsByKeys(PgConnection& conn, const std::vector<QString>& payloads) {
    json keys = json::array();
    for (const QString& p : payloads) {
        // With exceptions off, bad text parses to a discarded value, which fails is_array() and is
        // skipped.
        const json k = json::parse(p.toStdString(), nullptr, false);
        // Anyone may notify: a payload that is no key of ours names no row.
        if (k.is_array() && k.size() == 3 && k[0].is_string() && k[1].is_number_integer() &&
            k[2].is_string())
            keys.push_back({{"station", k[0]}, {"local_id", k[1]}, {"signtime", k[2]}});
    }
    json out = json::array();
    if (keys.empty())
        return out;
    // The inner join returns only existing results, in arrival order; a payload given twice
    // returns its row twice.
    const PgResult r = conn.exec(
        QStringLiteral("SELECT %1 FROM json_to_recordset($1::json) AS k(station text, local_id "
                       "bigint, signtime timestamp) JOIN quorvant.results x ON x.station = "
                       "k.station AND x.local_id = k.local_id AND x.signtime = k.signtime "
                       "LEFT JOIN quorvant.station_state s ON s.station = x.station%2 "
                       "ORDER BY x.received_at, x.signtime")
            .arg(resultColumns(), kReviewJoin),
        {QString::fromStdString(keys.dump())});
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(resultRow(r, i));
    return out;
}

std::optional<QByteArray> HallData::photo(const QString& station, const QString& localId,
                                          const QString& signtime, const QString& which) {
    // Every argument is checked before any query: the id must parse as a 64-bit integer, the time
    // must have the shape of kShown or kKey, and which must be card or live.
    bool number = false;
    (void)localId.toLongLong(&number);
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(\\.\\d{1,3})?$"));
    if (!number || !stamp.match(signtime).hasMatch() ||
        (which != QStringLiteral("card") && which != QStringLiteral("live")))
        return std::nullopt;
    Lease conn(*this);
    // Only the two fixed column names can reach the query text through %1; station, id and time
    // are bound parameters, with the time cast to timestamp.
    const PgResult r = conn->exec(
        QStringLiteral("SELECT %1 FROM quorvant.results WHERE station = $1 AND local_id = $2 AND "
                       "signtime = $3::timestamp")
            .arg(which == QStringLiteral("card") ? QStringLiteral("idphoto")
                                                 : QStringLiteral("photo")),
        {station, localId, signtime});
    // No matching row and a stored NULL both mean no photo.
    if (r.rows() == 0 || r.isNull(0, 0))
        return std::nullopt;
    return r.bytes(0, 0);
}

} // namespace qv::hall
