#include "pg_connection.h"

#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <libpq-fe.h>
#include <sys/select.h>

namespace qv {

namespace {

QString serverText(const char* message) {
    return QString::fromUtf8(message).trimmed();
}

// The operator's reason for a refused connection; libpq's own text follows it.
QString connectReason(const QString& detail) {
    QString reason = QStringLiteral("中心库连接失败");
    if (detail.contains(QLatin1StringView("password authentication failed")) ||
        detail.contains(QLatin1StringView("no password supplied")))
        reason = QStringLiteral("中心库拒绝登录：用户名或密码不符");
    else if (detail.contains(QLatin1StringView("does not support SSL")) ||
             detail.contains(QLatin1StringView("SSL")))
        reason = QStringLiteral("中心库加密连接（TLS）失败");
    return reason + QStringLiteral("：") + detail;
}

} // namespace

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
    return isNull(row, column) ? 0 : std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

qint64 PgResult::affected() const {
    return QByteArray(PQcmdTuples(result_)).toLongLong();
}

PgConnection::PgConnection(const QString& conninfo, const QByteArray& password,
                           int connectTimeoutSeconds) {
    const QByteArray timeout = QByteArray::number(connectTimeoutSeconds);
    const QByteArray info = conninfo.toUtf8();
    // Later keywords win: the URI may set its own time-out; the key file's password wins last.
    std::vector<const char*> keys{"connect_timeout", "application_name", "dbname"};
    std::vector<const char*> values{timeout.constData(), "quorvant", info.constData()};
    if (!password.isEmpty()) {
        keys.push_back("password");
        values.push_back(password.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn_ == nullptr)
        throw CentralError(QStringLiteral("中心库连接失败：内存不足。"));
    if (PQstatus(conn_) != CONNECTION_OK) {
        const QString detail = serverText(PQerrorMessage(conn_));
        PQfinish(conn_);
        conn_ = nullptr;
        throw CentralError(connectReason(detail));
    }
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
    return PQsocket(conn_);
}

void PgConnection::fail(const QString& what) const {
    throw CentralError(what + QStringLiteral("：") + serverText(PQerrorMessage(conn_)));
}

PgResult PgConnection::exec(const QString& sql, const std::vector<QVariant>& params) {
    const QByteArray text = sql.toUtf8();
    std::vector<QByteArray> held;
    held.reserve(params.size());
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const QVariant& p : params) {
        if (!p.isValid() || p.isNull()) {
            values.push_back(nullptr);
            lengths.push_back(0);
            formats.push_back(0);
            continue;
        }
        const bool binary = p.typeId() == QMetaType::QByteArray;
        held.push_back(binary ? p.toByteArray() : p.toString().toUtf8());
        values.push_back(held.back().constData());
        lengths.push_back(static_cast<int>(held.back().size()));
        formats.push_back(binary ? 1 : 0);
    }
    pg_result* raw = PQexecParams(conn_, text.constData(), static_cast<int>(params.size()), nullptr,
                                  values.data(), lengths.data(), formats.data(), 0);
    const ExecStatusType status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const QString detail = raw != nullptr ? serverText(PQresultErrorMessage(raw))
                                              : serverText(PQerrorMessage(conn_));
        PQclear(raw);
        throw CentralError(QStringLiteral("中心库操作失败：") + detail);
    }
    return PgResult(raw);
}

void PgConnection::execScript(const QString& sql) {
    pg_result* raw = PQexec(conn_, sql.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(raw);
    const QString detail =
        status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK
            ? QString()
            : serverText(raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(conn_));
    PQclear(raw);
    if (!detail.isNull())
        throw CentralError(QStringLiteral("中心库操作失败：") + detail);
}

bool PgConnection::waitForNotification(int timeoutMs, int wakeFd) {
    auto drain = [this] {
        bool any = false;
        while (PGnotify* n = PQnotifies(conn_)) {
            any = true;
            PQfreemem(n);
        }
        return any;
    };
    if (drain())
        return true;
    const int fd = PQsocket(conn_);
    if (fd < 0)
        fail(QStringLiteral("中心库连接已断开"));
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    if (wakeFd >= 0)
        FD_SET(wakeFd, &set);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(std::max(fd, wakeFd) + 1, &set, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &set)) {
        if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK)
            fail(QStringLiteral("中心库连接已断开"));
    }
    return drain();
}

PgTransaction::PgTransaction(PgConnection& conn) : conn_(conn) {
    conn_.exec(QStringLiteral("BEGIN"));
}

PgTransaction::~PgTransaction() {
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

} // namespace qv
