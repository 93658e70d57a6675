#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

struct pg_conn;
struct pg_result;

namespace qv {

// A fault of the central server or of the way to it, worded for the operator.
class CentralError : public StationError {
public:
    enum class Kind {
        Unreachable, // no connection, or it broke
        Stalled,     // the server did not answer in time (or a lock or statement time-out)
        Refused,     // the server answered and refused the statement (constraint, permission)
        Stopped,     // the caller asked the exchange to stop
    };
    explicit CentralError(const QString& text, Kind kind = Kind::Refused, QByteArray sqlState = {})
        : StationError(text), kind_(kind), sqlState_(std::move(sqlState)) {}
    Kind kind() const { return kind_; }
    const QByteArray& sqlState() const { return sqlState_; }

private:
    Kind kind_;
    QByteArray sqlState_;
};

// The rows of one statement, text values (bytea as raw bytes when asked).
class PgResult {
public:
    explicit PgResult(pg_result* result) : result_(result) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;
    PgResult& operator=(PgResult&&) = delete;

    int rows() const;
    bool isNull(int row, int column) const;
    QString text(int row, int column) const; // null QString for NULL
    QByteArray bytes(int row, int column) const;
    qint64 integer(int row, int column) const;
    qint64 affected() const; // rows an INSERT/UPDATE/DELETE touched

private:
    pg_result* result_;
};

struct PgNotification {
    QString channel;
    QString payload;
};

// How long a connection may wait. Every wait is cut into short slices so that stopRequested
// (any thread's flag, read on the connection's thread) ends it within about 100 ms.
struct PgLimits {
    int connectTimeoutSeconds = 5;
    // The longest one statement may go unanswered before the connection is given up (0: no
    // limit); meant to lie above the session's own statement time-out.
    int exchangeTimeoutMs = 0;
    std::function<bool()> stopRequested;
};

// One libpq connection, owned by the thread that made it. Values go in as parameters: a
// QByteArray as binary (bytea), an invalid QVariant as NULL, anything else as its text.
// TCP keepalives find a peer that vanished without a word.
class PgConnection {
public:
    // conninfo: a libpq URI or key=value text; password empty: libpq's own sources (password
    // file). Throws CentralError.
    PgConnection(const QString& conninfo, const QByteArray& password, PgLimits limits = {});
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PgResult exec(const QString& sql, const std::vector<QVariant>& params = {});
    // Statements without parameters, several at once (schema scripts).
    void execScript(const QString& sql);
    // Waits up to timeoutMs for a notification; true when one (or more) arrived. A readable
    // wakeFd (>= 0) ends the wait early. Throws when the connection broke.
    bool waitForNotification(int timeoutMs, int wakeFd = -1);
    // The same, with every notification that arrived, in order (none: empty).
    std::vector<PgNotification> waitForNotifications(int timeoutMs, int wakeFd = -1);
    bool ok() const;
    int socket() const;
    // The login the server knows this session by.
    QString user() const;

private:
    PgResult run(const QByteArray& sql, const std::vector<QVariant>* params);
    // Waits until the socket is readable (or writable) in slices; throws on time-out or stop.
    void waitSocket(bool forWrite, qint64 deadlineMs);
    [[noreturn]] void broken(const QString& what, CentralError::Kind kind);
    [[noreturn]] void fail(const QString& what) const;
    pg_conn* conn_ = nullptr;
    PgLimits limits_;
    // What was given, kept only to take the password out of messages.
    QString conninfo_, secret_;
    [[nodiscard]] QString clean(const QString& text) const;
};

// An open transaction, rolled back unless committed (a broken connection rolls back by itself).
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& conn);
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    void commit();

private:
    PgConnection& conn_;
    bool open_ = true;
};

// True for a connection the server refused for its login name or password.
bool isLoginRefused(const CentralError& error);

// The connection text with any password left out, for the journal.
QString redactedConninfo(const QString& conninfo);
// A message of libpq or the server with every password it might echo taken out: the URI's
// password (raw and percent-decoded), any password=... value, and the extra secret given.
QString withoutSecrets(const QString& message, const QString& conninfo, const QString& secret = {});

} // namespace qv
