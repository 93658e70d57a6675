/*
 * Wraps SQLite for the records file. Database opens and keys a connection, runs statements and
 * throws DatabaseError for every result code other than OK, ROW or DONE. Query passes its text
 * through translateSql, prepares it, binds QVariants by position or name, steps rows and turns
 * columns back into QVariants, using a declared type of FLOAT4 or DATETIME to return a float or a
 * QDateTime. Transaction begins with BEGIN IMMEDIATE and rolls back in its destructor unless
 * commit succeeded. Scores go through singleToStored, so the stored double carries the float's
 * shortest decimal, and storedScorePercent rounds from that value.
 */
#include "database.h"

#include "core/logging.h"
#include "sql_dialect.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace qv {

namespace {

// Embedded double quotes are doubled and the whole is wrapped, so my"t becomes "my""t" and a table
// or column name can never end the identifier early.
QString quoteIdentifier(const QString& name) {
    QString q = name;
    q.replace(u'"', QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

// Texts and bytes are bound without a copy; `keep` holds them until the statement is done.
int bindValue(sqlite3_stmt* st, int pos, const QVariant& v, QList<QByteArray>& keep) {
    // An invalid QVariant, the null value, binds SQL NULL.
    if (!v.isValid())
        return sqlite3_bind_null(st, pos);
    // The bytes go into keep before their pointer is taken; SQLITE_STATIC means SQLite reads that
    // buffer at step time, so it must live until the statement is reset or finalised.
    auto bindText = [&](QByteArray utf8) {
        keep.append(std::move(utf8));
        const QByteArray& u = keep.constLast();
        return sqlite3_bind_text64(st, pos, u.constData(), static_cast<sqlite3_uint64>(u.size()),
                                   SQLITE_STATIC, SQLITE_UTF8);
    };
    switch (v.typeId()) {
    case QMetaType::QString:
        return bindText(v.toString().toUtf8());
    case QMetaType::QByteArray: {
        keep.append(v.toByteArray()); // shares the caller's buffer
        const QByteArray& b = keep.constLast();
        return sqlite3_bind_blob64(st, pos, b.constData(), static_cast<sqlite3_uint64>(b.size()),
                                   SQLITE_STATIC);
    }
    // A float is widened through its decimal text, so 0.835f is stored as 0.835 rather than as the
    // float's exact binary value just below it.
    case QMetaType::Float:
        return sqlite3_bind_double(st, pos, singleToStored(v.toFloat()));
    case QMetaType::Double:
        return sqlite3_bind_double(st, pos, v.toDouble());
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return sqlite3_bind_int64(st, pos, v.toLongLong());
    // Times are stored as local-time text in kStoredDateTimeFormat; a QDate becomes the start of
    // its day, and an invalid value becomes NULL.
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        const QDateTime dt =
            v.typeId() == QMetaType::QDate ? v.toDate().startOfDay() : v.toDateTime().toLocalTime();
        if (!dt.isValid())
            return sqlite3_bind_null(st, pos);
        return bindText(dt.toString(QLatin1StringView(kStoredDateTimeFormat)).toUtf8());
    }
    // Any other type is stored as its QVariant text.
    default:
        return bindText(v.toString().toUtf8());
    }
}

// Tries the stored format, then "yyyy-MM-dd HH:mm:ss", then ISO with milliseconds; if none match,
// the invalid result makes value() return the raw text.
QDateTime parseStored(const QString& s) {
    QDateTime dt = QDateTime::fromString(s, QLatin1StringView(kStoredDateTimeFormat));
    if (!dt.isValid())
        dt = QDateTime::fromString(s, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!dt.isValid())
        dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    return dt;
}

// The declared column type, used by value() to pick the C++ type of a result.
enum DeclKind { OtherDecl = 0, SingleDecl = 1, DateTimeDecl = 2 };

} // namespace

// to_chars writes the shortest decimal that reads back as the same float; from_chars reads it as a
// double. Example: 0.835f gives "0.835" and then the double 0.835.
double singleToStored(float value) {
    // Both conversions ignore the process locale: under a comma-decimal one strtod would
    // stop at the point and every score would be stored as 0.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    double out = 0;
    std::from_chars(buf, r.ptr, out);
    return out;
}

// Example: 0.835f becomes 0.835, and ×100 gives a value within a rounding error of 83.5. Rounding
// to six places makes it exactly 83.5, and nearest rounding with ties to even then gives 84;
// 0.825f gives 82.
qint64 storedScorePercent(float score) {
    // The column keeps the float's shortest decimal; 0.835 must count as an exact half.
    double percent = singleToStored(score) * 100.0;
    percent = std::round(percent * 1e6) / 1e6;
    // The caller's rounding mode is saved and put back, so only this one nearbyint runs under
    // round-to-nearest.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(percent);
    std::fesetround(saved);
    return static_cast<qint64>(rounded);
}

// ---------------------------------------------------------------------------------------------

DatabaseError::DatabaseError(const QString& text, int code) : StationError(text), code_(code) {}

// Only the primary code, the low byte, is compared, so extended codes of the same kind count too.
bool DatabaseError::notADatabase() const {
    return (code_ & 0xff) == SQLITE_NOTADB;
}

// ---------------------------------------------------------------------------------------------

Database::~Database() {
    close();
}

// The message comes from the connection when one is open, else from the code alone; a warning is
// logged only when `what` names the step.
void Database::check(int rc, const char* what) const {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
        return;
    QString text =
        db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString::fromUtf8(sqlite3_errstr(rc));
    if (what)
        qCWarning(lcRecords) << what << "failed:" << text;
    throw DatabaseError(text, rc);
}

// Any open connection is closed first, so a failure below leaves this object closed.
void Database::open(const QString& path, const QByteArray& key, OpenMode mode) {
    close();
    const QFileInfo info(path);
    // Existing mode needs a file that is present and not empty.
    if (mode == OpenMode::Existing) {
        if (!info.exists())
            throw DatabaseError(QStringLiteral("unable to open database file"), SQLITE_CANTOPEN);
        // SQLite would take an empty file for a new database and write into it.
        if (info.size() == 0)
            throw DatabaseError(QString::fromUtf8(sqlite3_errstr(SQLITE_NOTADB)), SQLITE_NOTADB);
    } else if (info.exists() || info.isSymLink()) {
        // CreateNew refuses an existing path and also a dangling symlink, which exists() reports
        // as absent.
        throw DatabaseError(QStringLiteral("file exists"), SQLITE_CANTOPEN);
    } else {
        // Made owner-only before SQLite writes a byte: its journal takes the same mode.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL makes creation fail if another process made the file in the meantime.
        if (fd < 0)
            throw DatabaseError(QString::fromLocal8Bit(std::strerror(errno)), SQLITE_CANTOPEN);
        ::close(fd);
    }

    // NOMUTEX leaves the connection unserialised by SQLite; CREATE is asked for only in CreateNew
    // mode.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX |
                      (mode == OpenMode::CreateNew ? SQLITE_OPEN_CREATE : 0);
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &raw, flags, nullptr);
    // The guard closes the raw handle on every throw until release() hands it over.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(raw, sqlite3_close);
    // A failed creation deletes the file it made, so no half-made database is left; an existing
    // file is never removed.
    auto fail = [&](int code) {
        const QString text =
            raw ? QString::fromUtf8(sqlite3_errmsg(raw)) : QString::fromUtf8(sqlite3_errstr(code));
        if (mode == OpenMode::CreateNew)
            QFile::remove(path);
        throw DatabaseError(text, code);
    };
    if (rc != SQLITE_OK)
        fail(rc);
    // Before the first read: a file another process holds is waited for, not refused at once.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    if (const int k = sqlite3_key(raw, key.constData(), static_cast<int>(key.size()));
        k != SQLITE_OK)
        fail(k);
    // Reading the schema proves the key before anything could be written.
    if (const int r =
            sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        r != SQLITE_OK)
        fail(r);
    // A rollback journal, gone at every commit: the file alone always holds every committed
    // row, so a copy of it is a complete backup. A file left in WAL mode is brought back.
    const char* setup =
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;";
    if (const int r = sqlite3_exec(raw, setup, nullptr, nullptr, nullptr); r != SQLITE_OK)
        fail(r);

    // Only after every step succeeded does the object take the handle and keep the path and key
    // that reopen() uses.
    db_ = guard.release();
    path_ = path;
    key_ = key;
}

// Opens the same file with the same key as the last successful open; the file must still exist and
// be non-empty.
void Database::reopen() {
    open(path_, key_, OpenMode::Existing);
}

void Database::close() {
    if (!db_)
        return;
    // A plain close fails while statements are unfinalised; close_v2 then defers the close, and
    // the object drops the handle either way.
    if (sqlite3_close(db_) != SQLITE_OK) {
        // A statement was left open; the connection goes once it is finalised.
        qCWarning(lcRecords) << "database closed with statements open";
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
}

// Parameters bind to positions 1..n in list order; any rows are stepped through and discarded.
void Database::execute(const QString& sql, const QVariantList& params) {
    Query q(*this, sql);
    q.bindAll(params);
    q.exec();
}

// Skips translateSql and binding, and sqlite3_exec runs every statement in the text in turn.
void Database::executeNative(const QString& sql) {
    if (!db_)
        throw DatabaseError(QStringLiteral("database is not open"), SQLITE_MISUSE);
    check(sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, nullptr));
}

// Returns column 0 of the first row, or an invalid QVariant when there is no row; later rows are
// not read.
QVariant Database::scalar(const QString& sql, const QVariantList& params) {
    Query q(*this, sql);
    q.bindAll(params);
    return q.next() ? q.value(0) : QVariant();
}

// With no fields the row takes every default; the result is this connection's last inserted rowid.
qint64 Database::append(const QString& table, const Fields& fields) {
    QString sql = QStringLiteral("INSERT INTO ") + quoteIdentifier(table);
    if (fields.empty()) {
        sql += QStringLiteral(" DEFAULT VALUES");
    } else {
        QStringList names, marks;
        for (const Field& f : fields) {
            names << quoteIdentifier(f.name);
            marks << QStringLiteral("?");
        }
        sql += QStringLiteral(" (") + names.join(u',') + QStringLiteral(") VALUES (") +
               marks.join(u',') + u')';
    }
    Query q(*this, sql);
    for (const Field& f : fields)
        q.addBindValue(f.value);
    q.exec();
    return sqlite3_last_insert_rowid(db_);
}

// No fields means no statement at all; the row id binds last, after the SET values.
void Database::update(const QString& table, qint64 id, const Fields& fields) {
    if (fields.empty())
        return;
    QStringList sets;
    for (const Field& f : fields)
        sets << quoteIdentifier(f.name) + QStringLiteral("=?");
    Query q(*this, QStringLiteral("UPDATE ") + quoteIdentifier(table) + QStringLiteral(" SET ") +
                       sets.join(u',') + QStringLiteral(" WHERE ID=?"));
    for (const Field& f : fields)
        q.addBindValue(f.value);
    q.addBindValue(id);
    q.exec();
}

// An empty array when no row has this ID; the column is then read back by its name.
QByteArray Database::readBlob(const QString& table, const QString& column, qint64 id) {
    Query q(*this, QStringLiteral("SELECT ") + quoteIdentifier(column) + QStringLiteral(" FROM ") +
                       quoteIdentifier(table) + QStringLiteral(" WHERE ID=?"));
    q.addBindValue(id);
    return q.next() ? q.bytes(column) : QByteArray();
}

// Each result row becomes one line; a sound file gives the single line "ok".
QString Database::integrityCheck() {
    Query q(*this, QStringLiteral("PRAGMA integrity_check"));
    QStringList lines;
    while (q.next())
        lines << q.value(0).toString();
    return lines.join(u'\n');
}

// ---------------------------------------------------------------------------------------------

Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so a competing writer is met here, under the busy
    // timeout, not at a later write.
    db_.execute(QStringLiteral("BEGIN IMMEDIATE"));
}

// The rollback's result is ignored so the destructor never throws; it is skipped when the
// connection is already closed.
Transaction::~Transaction() {
    if (open_ && db_.handle())
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// open_ is cleared only after COMMIT succeeds; if it throws, the destructor still rolls back.
void Transaction::commit() {
    db_.execute(QStringLiteral("COMMIT"));
    open_ = false;
}

// ---------------------------------------------------------------------------------------------

Query::Query(Database& db, const QString& sql) : db_(db) {
    if (!db.handle())
        throw DatabaseError(QStringLiteral("database is not open"), SQLITE_MISUSE);
    // The text is converted by translateSql before SQLite prepares it.
    const QByteArray text = translateSql(sql).toUtf8();
    db.check(sqlite3_prepare_v2(db.handle(), text.constData(), static_cast<int>(text.size()),
                                &stmt_, nullptr));
    const int n = sqlite3_column_count(stmt_);
    // Names are stored lowercase; with duplicate names the first column wins.
    for (int i = 0; i < n; ++i) {
        const QString name = QString::fromUtf8(sqlite3_column_name(stmt_, i)).toLower();
        if (!columns_.contains(name))
            columns_.insert(name, i);
    }
}

Query::~Query() {
    sqlite3_finalize(stmt_);
}

// The next addBindValue continues from the position after this one.
Query& Query::bind(int position, const QVariant& value) {
    db_.check(bindValue(stmt_, position, value, bound_));
    nextPosition_ = position + 1;
    return *this;
}

Query& Query::bind(const QString& name, const QVariant& value) {
    const QByteArray n = name.toUtf8();
    const int pos = sqlite3_bind_parameter_index(stmt_, n.constData());
    // Index 0 means the statement has no such parameter; the name must include its prefix as
    // written, such as ":id".
    if (pos == 0)
        throw DatabaseError(QStringLiteral("no parameter ") + name, SQLITE_RANGE);
    return bind(pos, value);
}

Query& Query::addBindValue(const QVariant& value) {
    return bind(nextPosition_, value);
}

Query& Query::bindAll(const QVariantList& values) {
    for (const QVariant& v : values)
        addBindValue(v);
    return *this;
}

// After the first non-row result every call returns false without stepping again; an error code is
// thrown once, after done_ is set.
bool Query::next() {
    if (done_)
        return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    done_ = true;
    db_.check(rc);
    return false;
}

void Query::exec() {
    while (next()) {
    }
}

// Clears the bindings and their kept buffers and restarts positional binding at 1, so the
// statement can run again.
void Query::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bound_.clear();
    nextPosition_ = 1;
    done_ = false;
}

int Query::columnCount() const {
    return sqlite3_column_count(stmt_);
}

QString Query::columnName(int index) const {
    return QString::fromUtf8(sqlite3_column_name(stmt_, index));
}

int Query::columnIndex(const QString& name) const {
    return columns_.value(name.toLower(), -1);
}

int Query::indexOrThrow(const QString& name) const {
    const int i = columnIndex(name);
    if (i < 0)
        throw DatabaseError(QStringLiteral("no column ") + name, SQLITE_RANGE);
    return i;
}

// The storage class decides the type; FLOAT4 narrows numbers to float, and DATETIME parses text,
// keeping the text when it does not parse.
QVariant Query::value(int index) const {
    const char* decl = sqlite3_column_decltype(stmt_, index);
    int kind = OtherDecl;
    if (decl) {
        if (qstricmp(decl, "FLOAT4") == 0)
            kind = SingleDecl;
        else if (qstricmp(decl, "DATETIME") == 0)
            kind = DateTimeDecl;
    }
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_INTEGER: {
        const qint64 v = sqlite3_column_int64(stmt_, index);
        if (kind == SingleDecl)
            return QVariant(static_cast<float>(v));
        return QVariant(v);
    }
    case SQLITE_FLOAT: {
        const double v = sqlite3_column_double(stmt_, index);
        if (kind == SingleDecl)
            return QVariant(static_cast<float>(v));
        return QVariant(v);
    }
    case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        const QString s = QString::fromUtf8(p, sqlite3_column_bytes(stmt_, index));
        if (kind == DateTimeDecl) {
            const QDateTime dt = parseStored(s);
            if (dt.isValid())
                return dt;
        }
        return s;
    }
    // The remaining class is BLOB, returned as a copy of its bytes.
    default: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
        return QByteArray(p, sqlite3_column_bytes(stmt_, index));
    }
    }
}

QVariant Query::value(const QString& name) const {
    return value(indexOrThrow(name));
}

bool Query::isNull(const QString& name) const {
    return sqlite3_column_type(stmt_, indexOrThrow(name)) == SQLITE_NULL;
}

// A blob column reads as a null QString rather than its bytes as text.
QString Query::text(const QString& name) const {
    const int i = indexOrThrow(name);
    if (sqlite3_column_type(stmt_, i) == SQLITE_BLOB)
        return QString();
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return QString::fromUtf8(p, sqlite3_column_bytes(stmt_, i));
}

QByteArray Query::bytes(const QString& name) const {
    const int i = indexOrThrow(name);
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return QByteArray(p, sqlite3_column_bytes(stmt_, i));
}

qint64 Query::integer(const QString& name) const {
    return sqlite3_column_int64(stmt_, indexOrThrow(name));
}

float Query::single(const QString& name) const {
    return static_cast<float>(sqlite3_column_double(stmt_, indexOrThrow(name)));
}

// A DATETIME column that parsed gives the QDateTime directly; any other value goes through
// QVariant's own conversion.
QDateTime Query::dateTime(const QString& name) const {
    return value(name).toDateTime();
}

} // namespace qv
