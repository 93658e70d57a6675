#include "records_database.h"

#include "core/device_files.h"
#include "core/errors.h"
#include "core/logging.h"
#include "manual_review.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sqlite3.h>
#include <unistd.h>

namespace qv {

namespace {

void removeWithCompanions(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1StringView(suffix));
}

// Makes a rename durable: the file's data first, then the folder entry.
bool syncPath(const QString& path, bool directory) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          directory ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool replaceFile(const QString& from, const QString& to) {
    if (!syncPath(from, false))
        return false;
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return false;
    syncPath(QFileInfo(to).absolutePath(), true);
    return true;
}

// Copies every row of one table that can still be read. A damaged page stops a scan; the scan
// then resumes at the first key whose page can be reached again. After a failed read the source
// is opened afresh, since its cache may hold the damaged page as if it had been read.
qint64 copyReadableRows(Database& from, Database& to, const QString& table) {
    const QString quoted = u'"' + QString(table).replace(u'"', QStringLiteral("\"\"")) + u'"';
    const QByteArray select = (QStringLiteral("SELECT rowid, * FROM ") + quoted +
                               QStringLiteral(" WHERE rowid >= ? ORDER BY rowid"))
                                  .toUtf8();
    using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
    Statement sel(nullptr, sqlite3_finalize);
    auto prepare = [&] {
        sqlite3_stmt* raw = nullptr;
        from.check(sqlite3_prepare_v2(from.handle(), select.constData(), -1, &raw, nullptr));
        sel.reset(raw);
    };
    Statement probe(nullptr, sqlite3_finalize);
    auto refresh = [&] {
        sel.reset();
        probe.reset();
        from.reopen();
        prepare();
    };
    prepare();
    const int columns = sqlite3_column_count(sel.get()) - 1;

    QStringList marks;
    for (int i = 0; i < columns; ++i)
        marks << QStringLiteral("?");
    const QByteArray insert = (QStringLiteral("INSERT INTO ") + quoted +
                               QStringLiteral(" VALUES (") + marks.join(u',') + u')')
                                  .toUtf8();
    sqlite3_stmt* rawInsert = nullptr;
    to.check(sqlite3_prepare_v2(to.handle(), insert.constData(), -1, &rawInsert, nullptr));
    Statement ins(rawInsert, sqlite3_finalize);

    // A damaged page is handed over as if it were sound and only marks the connection as
    // failed, so each row is trusted only when the connection still reads after it.
    auto sound = [&] {
        if (!probe) {
            sqlite3_stmt* raw = nullptr;
            from.check(sqlite3_prepare_v2(from.handle(), "SELECT 1 FROM sqlite_master LIMIT 1", -1,
                                          &raw, nullptr));
            probe.reset(raw);
        }
        const int rc = sqlite3_step(probe.get());
        sqlite3_reset(probe.get());
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    };

    // True when a scan from key can start (its page is readable).
    auto reachable = [&](qint64 key) {
        sqlite3_reset(sel.get());
        sqlite3_bind_int64(sel.get(), 1, key);
        const int rc = sqlite3_step(sel.get());
        if (rc == SQLITE_DONE || (rc == SQLITE_ROW && sound()))
            return true;
        refresh();
        return false;
    };

    qint64 copied = 0;
    qint64 next = std::numeric_limits<qint64>::min();
    for (;;) {
        sqlite3_reset(sel.get());
        sqlite3_bind_int64(sel.get(), 1, next);
        int rc;
        while ((rc = sqlite3_step(sel.get())) == SQLITE_ROW) {
            if (!sound()) {
                rc = SQLITE_CORRUPT;
                break;
            }
            next = sqlite3_column_int64(sel.get(), 0) + 1;
            for (int i = 0; i < columns; ++i)
                sqlite3_bind_value(ins.get(), i + 1, sqlite3_column_value(sel.get(), i + 1));
            to.check(sqlite3_step(ins.get()));
            sqlite3_reset(ins.get());
            ++copied;
        }
        if (rc == SQLITE_DONE)
            break;
        qCWarning(lcRecords).noquote() << "unreadable rows in" << table << "after key" << next - 1;
        refresh();
        // Find a reachable key beyond the damage, then the first one.
        qint64 step = 1;
        qint64 good = -1;
        while (next <= std::numeric_limits<qint64>::max() - step) {
            if (reachable(next + step)) {
                good = next + step;
                break;
            }
            if (step > (std::numeric_limits<qint64>::max() >> 1))
                break;
            step <<= 1;
        }
        if (good < 0)
            break;
        qint64 lo = next + step / 2; // unreachable (or next itself)
        qint64 hi = good;
        while (hi - lo > 1) {
            const qint64 mid = lo + (hi - lo) / 2;
            (reachable(mid) ? hi : lo) = mid;
        }
        next = hi;
    }
    return copied;
}

} // namespace

RecordsDatabase::RecordsDatabase(Prompter& prompter, const Clock& clock, StationPaths paths,
                                 DatabaseKey key, QString machineId)
    : prompter_(prompter), clock_(clock), paths_(std::move(paths)), key_(std::move(key)),
      machineId_(std::move(machineId)) {}

QString RecordsDatabase::filePath() const {
    return paths_.inWorking(QLatin1StringView(kFileName));
}

QStringList RecordsDatabase::schemaStatements() {
    return {
        QStringLiteral(
            "Create Table students(ID COUNTER PRIMARY KEY, idsn varchar(21), name varchar(11), "
            "gender varchar(10), folk varchar(11), birthday varchar(15), address varchar(60), "
            "agency varchar(30),valid varchar(30), signtime datetime, signres varchar(10), score "
            "real, mobile varchar(20), signstart datetime, signstop datetime, idfeature "
            "Longbinary,  IdPhoto image,photo image,remark varchar(50))"),
        QStringLiteral("Create Table users(ID COUNTER PRIMARY KEY, UserName varchar(50), "
                       "CmpCnt integer)"),
        QStringLiteral("Create Table libs(ID COUNTER PRIMARY KEY, FileName varchar(50), FileType "
                       "varchar(10), FileSize integer, InstallDate datetime, Version "
                       "varchar(10))"),
    };
}

void RecordsDatabase::plainMessage(const QString& text) {
    prompter_.ask({QString(), text, PromptIcon::None, PromptButton::Ok, PromptButton::Ok,
                   PromptOwner::Application});
}

bool RecordsDatabase::OpenRecordsDatabase() {
    if (!key_.refusal().isEmpty()) {
        // Never the built-in key in place of the one the operator set: not even a new file.
        prompter_.error(QStringLiteral("错误信息"), key_.refusal());
        return false;
    }
    bool usable = true;
    const QString path = filePath();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        try {
            if (!CreateDatabase())
                usable = false;
        } catch (const DatabaseError& e) {
            plainMessage(QStringLiteral("创建数据库出错 = ") + e.text());
            usable = false;
        }
    }
    try {
        db_.open(path, key_.bytes(), Database::OpenMode::Existing);
        probeWrite();
        ManualReviews::prepare(db_);
        restrictToOwner(path);
        qCInfo(lcRecords).noquote() << "records file open:" << path << "key:" << key_.source();
    } catch (const DatabaseError& e) {
        db_.close();
        qCWarning(lcRecords).noquote() << "records file cannot be opened:" << e.text();
        prompter_.error(QStringLiteral("错误信息"), QStringLiteral("数据库异常,系统无法启动！"));
        usable = false;
    }
    return usable;
}

void RecordsDatabase::restrictToOwner(const QString& path) {
    // Names, ID numbers and photos are for this user's eyes; older builds left the file 0644.
    const QFileInfo info(path);
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                             QFileDevice::ExeGroup | QFileDevice::ReadOther |
                             QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (info.isFile() && !info.isSymLink() && (info.permissions() & kOthers) &&
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        qCInfo(lcRecords).noquote() << "records file made readable by its owner only:" << path;
}

void RecordsDatabase::probeWrite() {
    // A file that reads but cannot be written (read-only file or folder, no room for the
    // journal) would only show at the first outcome, after the pass has been announced.
    if (sqlite3_db_readonly(db_.handle(), "main") == 1)
        throw DatabaseError(QString::fromUtf8(sqlite3_errstr(SQLITE_READONLY)), SQLITE_READONLY);
    Transaction probe(db_);
    db_.executeNative(QStringLiteral("CREATE TABLE main.qv_write_probe(x)"));
    // Rolled back as the transaction goes: the file is left as it was.
}

void RecordsDatabase::fillNewDatabase(Database& fresh) {
    Transaction t(fresh);
    for (const QString& sql : schemaStatements())
        fresh.execute(sql);
    // Lookups of the roster, the counters and the time-ordered listing stay fast on large rosters.
    fresh.execute(QStringLiteral("Create Index students_person On students(name, idsn)"));
    fresh.execute(QStringLiteral("Create Index students_result On students(signres)"));
    fresh.execute(QStringLiteral("Create Index students_time On students(signtime, name)"));
    // Lets a listing read its columns from the index alone: the rows carry the photos, and
    // walking them would read every photo of the file. Only new files get it; an existing file
    // is never altered.
    fresh.execute(QStringLiteral("Create Index students_grid On students(signtime, name, idsn, "
                                 "gender, signres, mobile, address, signstart, signstop, remark, "
                                 "score)"));

    fresh.append(QStringLiteral("users"),
                 {{QStringLiteral("UserName"), machineId_}, {QStringLiteral("CmpCnt"), 0}});
    const QDateTime now = clock_.now();
    for (const char* name : kEngineFiles) {
        const QFileInfo file(paths_.inWorking(QString::fromUtf8(name)));
        const qint64 size = file.isFile() ? file.size() : 0;
        fresh.append(QStringLiteral("libs"), {{QStringLiteral("FileName"), QString::fromUtf8(name)},
                                              {QStringLiteral("FileType"), QStringLiteral("rzsdk")},
                                              {QStringLiteral("FileSize"), size},
                                              {QStringLiteral("InstallDate"), now},
                                              {QStringLiteral("Version"), QStringLiteral("v2.0")}});
    }
    t.commit();
}

bool RecordsDatabase::CreateDatabase() {
    const QString path = filePath();
    // Built under another name, so that an interrupted creation never leaves a half-made file.
    const QString temp = path + QStringLiteral(".new");
    db_.close();
    removeWithCompanions(temp);
    try {
        Database fresh;
        fresh.open(temp, key_.bytes(), Database::OpenMode::CreateNew);
        fillNewDatabase(fresh);
        fresh.close();
    } catch (const DatabaseError& e) {
        removeWithCompanions(temp);
        qCWarning(lcRecords).noquote() << "records file not created:" << e.text();
        plainMessage(QStringLiteral("创建数据库出错 = ") + e.text());
        return false;
    }
    if (!replaceFile(temp, path))
        removeWithCompanions(temp);
    if (!QFileInfo::exists(path)) {
        prompter_.error(QStringLiteral("错误信息"),
                        QStringLiteral("创建数据库失败，请查看目录权限设置！"));
        return false;
    }
    db_.open(path, key_.bytes(), Database::OpenMode::Existing);
    qCInfo(lcRecords).noquote() << "records file created:" << path;
    prompter_.information(QStringLiteral("提示信息"), QStringLiteral("数据文件已重建！"));
    return true;
}

void RecordsDatabase::repair(const QString& path) {
    QString report;
    {
        Database check;
        check.open(path, key_.bytes());
        try {
            report = check.integrityCheck();
        } catch (const DatabaseError& e) {
            report = e.text();
        }
        if (report == QLatin1StringView("ok"))
            return;
        qCWarning(lcRecords).noquote() << "records file damaged, rebuilding:" << report;

        const QString temp = path + QStringLiteral(".rebuild");
        removeWithCompanions(temp);
        try {
            Database fresh;
            fresh.open(temp, key_.bytes(), Database::OpenMode::CreateNew);
            Transaction t(fresh);
            QStringList tables;
            {
                Query schema(check, QStringLiteral("SELECT type, name, sql FROM sqlite_master "
                                                   "WHERE sql IS NOT NULL AND name NOT LIKE "
                                                   "'sqlite_%' ORDER BY type DESC"));
                while (schema.next()) {
                    fresh.executeNative(schema.text(QStringLiteral("sql")));
                    if (schema.text(QStringLiteral("type")) == QLatin1StringView("table"))
                        tables << schema.text(QStringLiteral("name"));
                }
            }
            for (const QString& table : tables) {
                const qint64 n = copyReadableRows(check, fresh, table);
                qCInfo(lcRecords).noquote() << "rebuilt" << table << "rows:" << n;
            }
            t.commit();
            if (const QString r = fresh.integrityCheck(); r != QLatin1StringView("ok"))
                throw DatabaseError(r, SQLITE_CORRUPT);
            fresh.close();
        } catch (...) {
            removeWithCompanions(temp);
            throw;
        }
        check.close();

        // The damaged file stays beside the new one for whoever wants to look at it.
        const QString kept = path + QStringLiteral(".damaged");
        removeWithCompanions(kept);
        QFile::copy(path, kept);
        if (QFile::exists(path + QStringLiteral("-wal")))
            QFile::copy(path + QStringLiteral("-wal"), kept + QStringLiteral("-wal"));
        // A log left by the damaged file must not be replayed into the new one.
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        if (!replaceFile(temp, path)) {
            removeWithCompanions(temp);
            throw DatabaseError(QStringLiteral("cannot replace ") + path, SQLITE_CANTOPEN);
        }
    }
}

bool RecordsDatabase::RepairAndCompactDatabase(const QString& path) {
    bool ok = true;
    db_.close();
    try {
        repair(path);
    } catch (const DatabaseError& e) {
        qCWarning(lcRecords).noquote() << "repair failed:" << e.text();
        plainMessage(QStringLiteral("修复数据库出错 = ") + e.text());
        ok = false;
    }
    try {
        Database compact;
        compact.open(path, key_.bytes());
        compact.executeNative(QStringLiteral("VACUUM"));
    } catch (const DatabaseError& e) {
        qCWarning(lcRecords).noquote() << "compaction failed:" << e.text();
        plainMessage(QStringLiteral("压缩数据库出错 = ") + e.text());
        ok = false;
    }
    db_.open(filePath(), key_.bytes());
    return ok;
}

bool RecordsDatabase::clearAllRecords(const std::function<void()>& relist) {
    if (!prompter_.confirm(QStringLiteral("重要提示"),
                           QStringLiteral("  谨慎操作！ 确定删除全部核验结果数据吗? "),
                           PromptIcon::Warning, PromptOwner::Application))
        return false;
    auto report = [&](const DatabaseError& e) {
        qCWarning(lcRecords).noquote() << "clear command failed:" << e.text();
        reportGeneralError(prompter_, e.text());
    };
    bool deleted = false;
    try {
        try {
            // A decision belongs to its row: it goes with it.
            Transaction t(db_);
            db_.execute(QStringLiteral("Delete From students"));
            if (ManualReviews::present(db_))
                db_.execute(QStringLiteral("Delete From manual_review"));
            t.commit();
            deleted = true;
        } catch (const DatabaseError& e) {
            report(e);
            // A damaged file is what the repair step is there for; a locked one is left alone.
            const int primary = e.code() & 0xff;
            if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)
                return false;
        }
        if (deleted) {
            if (relist)
                relist();
            prompter_.information(QStringLiteral("提示信息"),
                                  QStringLiteral("核验数据已全部删除！"));
        }
        RepairAndCompactDatabase(filePath());
        if (relist)
            relist();
    } catch (const DatabaseError& e) {
        report(e);
    }
    return deleted;
}

} // namespace qv
