#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

// A database fault with the engine's own text; operations that do not handle it let it reach
// their caller.
class DatabaseError : public StationError {
public:
    DatabaseError(const QString& text, int code);
    int code() const { return code_; } // SQLite result code
    bool notADatabase() const;         // wrong key or a foreign file

private:
    int code_;
};

// Column values going into a row, in order.
struct Field {
    QString name;
    QVariant value;
};
using Fields = std::vector<Field>;

// One connection to an encrypted records file. Every statement goes through translateSql().
// Values: an invalid QVariant is NULL both ways; QByteArray is a large object; float keeps its
// single-precision value; QDateTime is stored in the one sortable form (local time).
class Database {
public:
    enum class OpenMode {
        Existing,  // the file must exist; no row or table is changed by opening (a file left
                   // in WAL mode is switched back to the rollback journal)
        CreateNew, // the file must not exist yet; it is made readable by its owner only
    };

    // How long a statement waits for a file another connection holds before it is refused.
    static constexpr int kBusyTimeoutMs = 5000;

    Database() = default;
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Throws DatabaseError; a file that is not a database or has another key is left as it was.
    void open(const QString& path, const QByteArray& key, OpenMode mode = OpenMode::Existing);
    // Opens the last path and key again.
    void reopen();
    // A connection of its own to the file other has open, with its key (for a worker thread).
    void openLike(const Database& other) { open(other.path_, other.key_, OpenMode::Existing); }
    void close();
    bool isOpen() const { return db_ != nullptr; }
    QString path() const { return path_; }

    // Runs one statement (no rows expected) with positional parameters for its '?' marks.
    void execute(const QString& sql, const QVariantList& params = {});
    // Runs SQLite's own text as it is (schema copied from another file, pragmas).
    void executeNative(const QString& sql);
    // First column of the first row, or an invalid QVariant when there is none.
    QVariant scalar(const QString& sql, const QVariantList& params = {});

    // Appends a row and posts it; returns the new auto-numbered key.
    qint64 append(const QString& table, const Fields& fields);
    // Updates the row whose key column `ID` is id; unnamed columns keep their values.
    void update(const QString& table, qint64 id, const Fields& fields);
    // One large object, read only when asked (listings need not fetch photos).
    QByteArray readBlob(const QString& table, const QString& column, qint64 id);

    // Result of PRAGMA integrity_check: "ok" for a sound file.
    QString integrityCheck();

    sqlite3* handle() const { return db_; }
    void check(int rc, const char* what = nullptr) const; // throws on an error code

private:
    sqlite3* db_ = nullptr;
    QString path_;
    QByteArray key_;
};

// Groups statements into one atomic change; rolls back unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

// One prepared statement, created for one operation. Bind '?' marks in order (or ":name"),
// then step through the rows; columns are addressed by name without regard to case.
class Query {
public:
    Query(Database& db, const QString& sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int position, const QVariant& value); // 1-based
    Query& bind(const QString& name, const QVariant& value);
    Query& addBindValue(const QVariant& value);
    Query& bindAll(const QVariantList& values);

    // Steps to the next row; false at the end.
    bool next();
    // Runs a statement that returns no rows.
    void exec();
    // Starts over for another run; the parameters are bound afresh.
    void reset();

    int columnCount() const;
    QString columnName(int index) const;
    int columnIndex(const QString& name) const; // -1 when absent
    bool hasColumn(const QString& name) const { return columnIndex(name) >= 0; }

    QVariant value(int index) const;
    QVariant value(const QString& name) const; // throws for an unknown column
    bool isNull(const QString& name) const;
    QString text(const QString& name) const;
    QByteArray bytes(const QString& name) const;
    qint64 integer(const QString& name) const;
    float single(const QString& name) const;
    QDateTime dateTime(const QString& name) const;

private:
    int indexOrThrow(const QString& name) const;

    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
    QHash<QString, int> columns_; // lower-case name -> index
    QList<QByteArray> bound_;     // texts and bytes bound to the statement
    int nextPosition_ = 1;
    bool done_ = false;
};

// Shortest decimal text of a float, read back as double: what the column keeps.
double singleToStored(float value);
// A score as the whole percentage shown to the operator (export, detail pane): what the
// column keeps times 100, exact halves to the even neighbour (0.835 gives 84).
qint64 storedScorePercent(float score);

} // namespace qv
