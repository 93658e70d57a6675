#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <vector>

struct pg_conn;
struct pg_result;

namespace qv {

// A fault of the central server or of the way to it, worded for the operator.
class CentralError : public StationError {
public:
    explicit CentralError(const QString& text) : StationError(text) {}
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

// One libpq connection, owned by the thread that made it. Values go in as parameters: a
// QByteArray as binary (bytea), an invalid QVariant as NULL, anything else as its text.
class PgConnection {
public:
    // conninfo: a libpq URI or key=value text; password empty: libpq's own sources (password
    // file). Throws CentralError.
    PgConnection(const QString& conninfo, const QByteArray& password,
                 int connectTimeoutSeconds = 5);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PgResult exec(const QString& sql, const std::vector<QVariant>& params = {});
    // Statements without parameters, several at once (schema scripts).
    void execScript(const QString& sql);
    // Waits up to timeoutMs for a notification; true when one (or more) arrived. A readable
    // wakeFd (>= 0) ends the wait early. Throws when the connection broke.
    bool waitForNotification(int timeoutMs, int wakeFd = -1);
    bool ok() const;
    int socket() const;

private:
    [[noreturn]] void fail(const QString& what) const;
    pg_conn* conn_ = nullptr;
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

// The connection text with any password left out, for the journal.
QString redactedConninfo(const QString& conninfo);

} // namespace qv
