/*
 * Wraps libpq for the station. A connection opens without blocking, under a deadline for the whole
 * attempt and a stop flag. Statements are sent asynchronously and their answers awaited in 100 ms
 * slices; results are read as text, bytes or integers. Notifications are collected with an
 * optional wake descriptor, and transactions roll back unless committed. Every message built from
 * a connection's errors passes through withoutSecrets with the conninfo and password given at
 * construction, and CentralError's kind tells the caller whether the server was unreachable,
 * stalled, refused, or the wait was stopped.
 */
#include "pg_connection.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <libpq-fe.h>
#include <sys/select.h>

namespace qv {

namespace {

QString serverText(const char* message) {
    return QString::fromUtf8(message).trimmed();
}

// connectReason puts this text first and isLoginRefused matches it by prefix, so both must keep
// the libpq detail after it and not before.
const QString kLoginRefused = QStringLiteral("中心库拒绝登录：用户名或密码不符");

// The operator's reason for a refused connection; libpq's own text follows it.
QString connectReason(const QString& detail) {
    // Classification goes by substrings of libpq's English text; the password checks run first, so
    // a message mentioning both a password failure and SSL reads as a refused login.
    QString reason = QStringLiteral("中心库连接失败");
    if (detail.contains(QLatin1StringView("password authentication failed")) ||
        detail.contains(QLatin1StringView("no password supplied")))
        reason = kLoginRefused;
    else if (detail.contains(QLatin1StringView("does not support SSL")) ||
             detail.contains(QLatin1StringView("SSL")))
        reason = QStringLiteral("中心库加密连接（TLS）失败");
    return reason + QStringLiteral("：") + detail;
}

// True when fd became readable (or writable) within ms.
bool waitFd(int fd, bool forWrite, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // The milliseconds split into seconds and microseconds, e.g. 2500 gives {2, 500000} and 100
    // gives {0, 100000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Only one of the read and write sets is passed; a time-out (0) and an error (-1) both read as
    // not ready, so callers loop and check their flags again.
    return select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv) > 0;
}

// The password part of a postgres:// URI as written (still percent-encoded), else empty.
QString uriPassword(const QString& conninfo) {
    const QString text = conninfo.trimmed();
    const qsizetype scheme = text.indexOf(QStringLiteral("://"));
    if (scheme < 0 || !text.startsWith(QStringLiteral("postgres")))
        return {};
    const qsizetype from = scheme + 3;
    qsizetype end = text.size();
    // The authority ends at the first '/' or '?' after the scheme, whichever comes first.
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?')}) {
        const qsizetype at = text.indexOf(stop, from);
        if (at >= 0)
            end = std::min(end, at);
    }
    const QString authority = text.mid(from, end - from);
    // The last '@' is taken, so an unencoded '@' inside the password stays with the user part.
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return {};
    const QString user = authority.left(at);
    const qsizetype colon = user.indexOf(QLatin1Char(':'));
    return colon < 0 ? QString() : user.mid(colon + 1);
}

} // namespace

bool isLoginRefused(const CentralError& error) {
    return error.text().startsWith(kLoginRefused);
}

// The move constructor leaves result_ null, and PQclear does nothing with null, so a moved-from
// result is destroyed harmlessly.
PgResult::~PgResult() {
    PQclear(result_);
}

int PgResult::rows() const {
    return PQntuples(result_);
}

bool PgResult::isNull(int row, int column) const {
    return PQgetisnull(result_, row, column) != 0;
}

QString PgResult::text(int row, int column) const {
    if (isNull(row, column))
        return {};
    return QString::fromUtf8(PQgetvalue(result_, row, column), PQgetlength(result_, row, column));
}

QByteArray PgResult::bytes(int row, int column) const {
    if (isNull(row, column))
        return {};
    // Format 1 is binary and is copied as is; text-format bytea arrives escaped and is decoded by
    // libpq into a buffer that must be freed with PQfreemem.
    if (PQfformat(result_, column) == 1)
        return {PQgetvalue(result_, row, column), PQgetlength(result_, row, column)};
    size_t length = 0;
    unsigned char* raw = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &length);
    if (raw == nullptr)
        throw CentralError(QStringLiteral("中心库返回的照片数据无法读取。"));
    QByteArray out(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(length));
    PQfreemem(raw);
    return out;
}

qint64 PgResult::integer(int row, int column) const {
    // NULL reads as 0, the same as a stored zero; non-numeric text yields its leading digits or 0.
    return isNull(row, column) ? 0 : std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

qint64 PgResult::affected() const {
    // PQcmdTuples gives an empty string for commands that report no count, which becomes 0.
    return QByteArray(PQcmdTuples(result_)).toLongLong();
}

PgConnection::PgConnection(const QString& conninfo, const QByteArray& password, PgLimits limits)
    : limits_(std::move(limits)), conninfo_(conninfo), secret_(QString::fromUtf8(password)) {
    // Both byte arrays must outlive PQconnectStartParams, which takes pointers into them.
    const QByteArray timeout = QByteArray::number(limits_.connectTimeoutSeconds);
    const QByteArray info = conninfo.toUtf8();
    // Later keywords win: the URI may set its own time-out and keepalives; the key file's
    // password wins last.
    std::vector<const char*> keys{"connect_timeout", "application_name",    "keepalives",
                                  "keepalives_idle", "keepalives_interval", "keepalives_count",
                                  "dbname"};
    std::vector<const char*> values{timeout.constData(), "quorvant", "1", "10", "5", "3",
                                    info.constData()};
    // With no password given, the keyword is left out entirely so libpq falls back to its own
    // sources instead of an empty password.
    if (!password.isEmpty()) {
        keys.push_back("password");
        values.push_back(password.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 tells libpq to expand the dbname value as full connection text, which is what
    // lets a URI or key=value string override the defaults before it.
    conn_ = PQconnectStartParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr)
        throw CentralError(QStringLiteral("中心库连接失败：内存不足。"),
                           CentralError::Kind::Unreachable);
    // A throwing constructor runs no destructor, so the half-made connection is finished here
    // before the masked error is thrown.
    auto refuse = [&](const QString& detail, CentralError::Kind kind) {
        PQfinish(conn_);
        conn_ = nullptr;
        throw CentralError(withoutSecrets(connectReason(detail), conninfo, secret_), kind);
    };
    // libpq's own connect_timeout covers each host; this deadline the whole, and the stop flag.
    QElapsedTimer clock;
    clock.start();
    // Example: 5 seconds gives a 5500 ms deadline; 0 or a negative value still gives 1500 ms. The
    // message reports deadline / 1000 whole seconds.
    const qint64 deadline = qint64(std::max(1, limits_.connectTimeoutSeconds)) * 1000 + 500;
    // libpq requires waiting for the socket to be writable before the first PQconnectPoll after
    // PQconnectStartParams.
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (PQstatus(conn_) != CONNECTION_BAD && poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED)
            break;
        const int fd = PQsocket(conn_);
        // Without a socket there is nothing to wait on; PQconnectPoll is called at once and
        // reports the state.
        bool ready = fd < 0;
        while (!ready) {
            if (limits_.stopRequested && limits_.stopRequested())
                refuse(QStringLiteral("连接已中止"), CentralError::Kind::Stopped);
            if (clock.elapsed() > deadline)
                refuse(QStringLiteral("服务器在 %1 秒内没有应答").arg(deadline / 1000),
                       CentralError::Kind::Unreachable);
            // Each wait lasts at most 100 ms, so stop and deadline are checked that often; the
            // last poll result says whether to wait for read or write.
            ready = waitFd(fd, poll == PGRES_POLLING_WRITING, 100);
        }
        poll = PQconnectPoll(conn_);
    }
    if (PQstatus(conn_) != CONNECTION_OK)
        refuse(serverText(PQerrorMessage(conn_)), CentralError::Kind::Unreachable);
    PQsetClientEncoding(conn_, "UTF8");
    // The server's notices ("already exists, skipping") are no news to the operator.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
}

PgConnection::~PgConnection() {
    PQfinish(conn_);
}

bool PgConnection::ok() const {
    return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
}

int PgConnection::socket() const {
    return conn_ != nullptr ? PQsocket(conn_) : -1;
}

QString PgConnection::user() const {
    return conn_ != nullptr ? QString::fromUtf8(PQuser(conn_)) : QString();
}

QString PgConnection::clean(const QString& text) const {
    return withoutSecrets(text, conninfo_, secret_);
}

// Unlike broken, the connection is kept; ok() then decides whether the next call may use it.
void PgConnection::fail(const QString& what) const {
    throw CentralError(clean(what + QStringLiteral("：") + serverText(PQerrorMessage(conn_))),
                       CentralError::Kind::Unreachable);
}

void PgConnection::broken(const QString& what, CentralError::Kind kind) {
    // A reply may still be on its way: the connection is of no further use.
    PQfinish(conn_);
    conn_ = nullptr;
    throw CentralError(what, kind);
}

// deadlineMs 0 means no limit; since the check precedes each 100 ms slice, a time-out is noticed
// up to about 100 ms late.
void PgConnection::waitSocket(bool forWrite, qint64 deadlineMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (limits_.stopRequested && limits_.stopRequested())
            broken(QStringLiteral("中心库操作已中止"), CentralError::Kind::Stopped);
        if (deadlineMs > 0 && clock.elapsed() > deadlineMs)
            broken(QStringLiteral("中心库无响应：%1 秒内没有应答").arg(deadlineMs / 1000),
                   CentralError::Kind::Stalled);
        if (waitFd(PQsocket(conn_), forWrite, 100))
            return;
    }
}

PgResult PgConnection::run(const QByteArray& sql, const std::vector<QVariant>* params) {
    if (!ok())
        throw CentralError(QStringLiteral("中心库连接已断开"), CentralError::Kind::Unreachable);
    // held owns the converted bytes until the send; reserving its full size keeps push_back from
    // reallocating while values holds pointers into earlier elements.
    std::vector<QByteArray> held;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    int sent = 0;
    if (params != nullptr) {
        held.reserve(params->size());
        for (const QVariant& p : *params) {
            if (!p.isValid() || p.isNull()) {
                values.push_back(nullptr);
                lengths.push_back(0);
                formats.push_back(0);
                continue;
            }
            // Only a QByteArray goes as binary; everything else goes as text, and with no
            // parameter types passed the server infers them. Results are asked for in text format,
            // so bytes() takes the unescape path.
            const bool binary = p.typeId() == QMetaType::QByteArray;
            held.push_back(binary ? p.toByteArray() : p.toString().toUtf8());
            values.push_back(held.back().constData());
            lengths.push_back(static_cast<int>(held.back().size()));
            formats.push_back(binary ? 1 : 0);
        }
        sent = PQsendQueryParams(conn_, sql.constData(), static_cast<int>(params->size()), nullptr,
                                 values.data(), lengths.data(), formats.data(), 0);
    } else {
        // Without parameters several semicolon-separated statements may go in one call, as
        // execScript needs.
        sent = PQsendQuery(conn_, sql.constData());
    }
    if (sent == 0)
        fail(QStringLiteral("中心库连接已断开"));
    const qint64 deadline = limits_.exchangeTimeoutMs;
    QElapsedTimer clock;
    clock.start();
    // The remaining budget shrinks across waits, e.g. 15000 ms with 14990 spent leaves 10; it
    // never drops below 1 because waitSocket would read 0 as no limit.
    auto left = [&] { return deadline > 0 ? std::max<qint64>(1, deadline - clock.elapsed()) : 0; };
    for (;;) {
        // PQflush returns 1 while output is still queued, so the loop waits for writability until
        // everything is sent.
        const int flushed = PQflush(conn_);
        if (flushed < 0)
            fail(QStringLiteral("中心库连接已断开"));
        if (flushed == 0)
            break;
        waitSocket(true, left());
    }
    // The last result of the statements counts; an error anywhere wins.
    pg_result* last = nullptr;
    pg_result* error = nullptr;
    for (;;) {
        while (PQisBusy(conn_) != 0) {
            waitSocket(false, left());
            if (PQconsumeInput(conn_) == 0)
                fail(QStringLiteral("中心库连接已断开"));
        }
        pg_result* r = PQgetResult(conn_);
        if (r == nullptr)
            break;
        const ExecStatusType status = PQresultStatus(r);
        // Only the first failing result is kept; later results, failed or not, replace last and
        // are discarded when an error is reported.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error == nullptr) {
            error = r;
            continue;
        }
        PQclear(last);
        last = r;
    }
    if (error != nullptr) {
        PQclear(last);
        const QString detail = clean(serverText(PQresultErrorMessage(error)));
        const char* state = PQresultErrorField(error, PG_DIAG_SQLSTATE);
        const QByteArray sqlState = state != nullptr ? QByteArray(state) : QByteArray();
        PQclear(error);
        // A connection lost during the statement counts as Unreachable whatever its SQLSTATE.
        if (PQstatus(conn_) != CONNECTION_OK)
            throw CentralError(QStringLiteral("中心库连接已断开：") + detail,
                               CentralError::Kind::Unreachable, sqlState);
        // 57014: the statement time-out; 55P03: the lock time-out.
        const bool stalled = sqlState == "57014" || sqlState == "55P03";
        throw CentralError(QStringLiteral("中心库操作失败：") + detail,
                           stalled ? CentralError::Kind::Stalled : CentralError::Kind::Refused,
                           sqlState);
    }
    // No result at all arrives, for example, for an empty statement text.
    if (last == nullptr)
        fail(QStringLiteral("中心库没有返回结果"));
    return PgResult(last);
}

PgResult PgConnection::exec(const QString& sql, const std::vector<QVariant>& params) {
    return run(sql.toUtf8(), &params);
}

void PgConnection::execScript(const QString& sql) {
    run(sql.toUtf8(), nullptr);
}

bool PgConnection::waitForNotification(int timeoutMs, int wakeFd) {
    return !waitForNotifications(timeoutMs, wakeFd).empty();
}

std::vector<PgNotification> PgConnection::waitForNotifications(int timeoutMs, int wakeFd) {
    std::vector<PgNotification> got;
    auto drain = [this, &got] {
        while (PGnotify* n = PQnotifies(conn_)) {
            got.push_back({QString::fromUtf8(n->relname), QString::fromUtf8(n->extra)});
            PQfreemem(n);
        }
        return !got.empty();
    };
    if (!ok())
        throw CentralError(QStringLiteral("中心库连接已断开"), CentralError::Kind::Unreachable);
    // Notifications already consumed by an earlier exec are returned without waiting.
    if (drain())
        return got;
    const int fd = PQsocket(conn_);
    if (fd < 0)
        fail(QStringLiteral("中心库连接已断开"));
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (wakeFd >= 0)
        FD_SET(wakeFd, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // A readable wakeFd alone just ends the wait; nothing is read from it here.
    if (select(std::max(fd, wakeFd) + 1, &set, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &set)) {
        if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK)
            fail(QStringLiteral("中心库连接已断开"));
    }
    drain();
    return got;
}

PgTransaction::PgTransaction(PgConnection& conn) : conn_(conn) {
    conn_.exec(QStringLiteral("BEGIN"));
}

PgTransaction::~PgTransaction() {
    // A COMMIT that was attempted clears open_ first, so a failing COMMIT is not followed by a
    // ROLLBACK; a broken connection is skipped.
    if (open_ && conn_.ok()) {
        try {
            conn_.exec(QStringLiteral("ROLLBACK"));
        } catch (const CentralError&) { // NOLINT(bugprone-empty-catch): the server rolls back
        }
    }
}

void PgTransaction::commit() {
    open_ = false;
    conn_.exec(QStringLiteral("COMMIT"));
}

// PQconninfoParse accepts both URI and key=value text, so a URI comes out as key=value pairs, with
// unset and empty values dropped.
QString redactedConninfo(const QString& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        return QStringLiteral("(无法解析的连接地址)");
    }
    QStringList parts;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (o->val == nullptr || *o->val == 0 || QByteArray(o->keyword) == "password")
            continue;
        parts << QString::fromUtf8(o->keyword) + QLatin1Char('=') + QString::fromUtf8(o->val);
    }
    PQconninfoFree(options);
    return parts.join(QLatin1Char(' '));
}

// Example: for a URI password "p%40x" both "p%40x" and "p@x" become "***", then any
// password=value, quoted with backslash escapes or running to whitespace, '&' or '"', keeps its
// "password=" and loses its value.
QString withoutSecrets(const QString& message, const QString& conninfo, const QString& secret) {
    QString text = message;
    const QString raw = uriPassword(conninfo);
    for (const QString& s : {raw, QUrl::fromPercentEncoding(raw.toUtf8()), secret})
        if (!s.isEmpty())
            text.replace(s, QStringLiteral("***"));
    static const QRegularExpression keyword(
        QStringLiteral(R"((password\s*=\s*)('(?:[^'\\]|\\.)*'|[^\s&"]+))"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(keyword, QStringLiteral("\\1***"));
    return text;
}

} // namespace qv
