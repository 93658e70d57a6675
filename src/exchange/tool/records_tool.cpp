// quorvant-records: the station's spreadsheet exchange for administrators' scripts, on the
// records file of the working folder.
#include "central/pg_connection.h"
#include "central_commands.h"
#include "core/station_paths.h"
#include "exchange/cell_text.h"
#include "exchange/result_export.h"
#include "exchange/roster_import.h"
#include "exchange/xlsx_writer.h"
#include "records/browser.h"
#include "records/database.h"
#include "records/database_key.h"
#include "records/records_database.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sqlite3.h>
#include <unistd.h>

namespace qv {
namespace {

enum Exit { Ok = 0, Failed = 1, Usage = 2 };

std::atomic_bool interrupted{false};
volatile std::sig_atomic_t interruptSignal = 0;

void onInterrupt(int signal) {
    interruptSignal = signal;
    interrupted = true;
}
// The shell's convention for a process ended by a signal.
int interruptedExit() {
    return 128 + (interruptSignal ? int(interruptSignal) : SIGINT);
}

QTextStream& out() {
    static QTextStream s(stdout);
    return s;
}
QTextStream& err() {
    static QTextStream s(stderr);
    return s;
}

// A count on one line of the terminal while long work runs; nothing when standard error is
// not a terminal (scripts, logs).
class Progress {
public:
    explicit Progress(const QString& label) : label_(label), shown_(isatty(STDERR_FILENO) != 0) {
        clock_.start();
    }
    ~Progress() { done(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void operator()(qint64 n) {
        if (!shown_ || (printed_ && clock_.elapsed() < 200))
            return;
        clock_.restart();
        printed_ = true;
        std::fprintf(stderr, "\r%s %lld", label_.toUtf8().constData(), static_cast<long long>(n));
        std::fflush(stderr);
    }
    void done() {
        if (printed_)
            std::fputs("\n", stderr);
        printed_ = false;
    }

private:
    QString label_;
    bool shown_;
    bool printed_ = false;
    QElapsedTimer clock_;
};

ReadControl controlWith(Progress& progress) {
    ReadControl c;
    c.progress = [&progress](int n) { progress(n); };
    c.stopRequested = [] { return interrupted.load(); };
    return c;
}

int usage(const QString& why) {
    err() << why << Qt::endl
          << "用法: quorvant-records template FILE" << Qt::endl
          << "      quorvant-records import FILE [--clear|--keep] [--accept-ids]" << Qt::endl
          << "      quorvant-records export FILE [--scope all|verified|unverified] "
             "[--from DATE --to DATE] [--id ID]"
          << Qt::endl
          << "      quorvant-records central init --url URL [--station NAME] [--supervisor NAME]"
          << Qt::endl
          << "      quorvant-records central bind LOGIN STATION --url URL" << Qt::endl
          << "      quorvant-records central unbind LOGIN --url URL" << Qt::endl
          << "      quorvant-records central bindings --url URL" << Qt::endl
          << "      quorvant-records import FILE --central --url URL [--accept-ids]" << Qt::endl
          << "      quorvant-records export FILE --central --url URL "
             "[--scope all|verified|unverified|passed|failed] [--station NAME]"
          << Qt::endl;
    return Usage;
}

QString databaseReason(const DatabaseError& e) {
    if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED)
        return QStringLiteral("记录文件正被占用（核验系统正在写入），请稍后再试。");
    if (e.notADatabase())
        return QStringLiteral("记录文件无法打开：密钥不符或文件不是记录文件。");
    return QStringLiteral("记录文件出错：") + e.text();
}

// The records file of the working folder with the station's key; never created here.
bool openRecords(Database& db) {
    const StationPaths paths = StationPaths::forStationTool();
    const QString file = paths.inWorking(QString::fromLatin1(RecordsDatabase::kFileName));
    if (!QFileInfo::exists(file)) {
        err() << "工作文件夹中没有记录文件 " << file << "（请先启动一次核验系统）。" << Qt::endl;
        return false;
    }
    const DatabaseKey key = DatabaseKey::resolve(paths);
    if (!key.refusal().isEmpty()) {
        err() << key.refusal() << Qt::endl;
        return false;
    }
    db.open(file, key.bytes(), Database::OpenMode::Existing);
    return true;
}

int runTemplate(const QString& file) {
    writeRosterTemplate(file);
    out() << "EXCEL模板文件导出成功: " << file << Qt::endl;
    return Ok;
}

int runImport(const QString& file, const QCommandLineParser& args) {
    if (args.isSet(QStringLiteral("clear")) && args.isSet(QStringLiteral("keep")))
        return usage(QStringLiteral("--clear 与 --keep 只能选一个。"));
    const bool acceptIds = args.isSet(QStringLiteral("accept-ids"));
    std::optional<RosterImport> loaded;
    std::vector<RosterFinding> findings;
    {
        Progress progress(QStringLiteral("读取并检查 行"));
        loaded.emplace(RosterImport::read(file, controlWith(progress)));
        findings = loaded->survey(controlWith(progress));
    }
    const RosterImport& roster = *loaded;
    bool faulty = false;
    RosterImport::replay(
        findings,
        [&](int, const QString& message) {
            faulty = true;
            out() << message << Qt::endl;
        },
        [&](int row, const QString& idsn) {
            if (acceptIds)
                return true;
            faulty = true;
            out() << "行号：" << row << "  身份证号不符合格式：" << idsn
                  << "（用 --accept-ids 接受）" << Qt::endl;
            return true; // go on, so every row is reported
        });
    if (faulty) {
        err() << "名单有误，未导入任何数据。" << Qt::endl;
        return Failed;
    }
    if (roster.rowCount() == 0) {
        err() << "名单中没有人员数据（第 2 行起为空），未导入任何数据。" << Qt::endl;
        return Failed;
    }
    if (args.isSet(QStringLiteral("central")))
        return central_tool::publish(roster, args, out(), err());
    Database db;
    if (!openRecords(db))
        return Failed;
    const qint64 total = db.scalar(QStringLiteral("select count(*) from students")).toLongLong();
    const bool clear = args.isSet(QStringLiteral("clear"));
    if (total > 0 && !clear && !args.isSet(QStringLiteral("keep")))
        return usage(
            QStringLiteral("数据表已有 ") + QString::number(total) +
            QStringLiteral(" 行：请用 --clear（清空后导入）或 --keep（保留原数据）指明。"));
    {
        Progress progress(QStringLiteral("写入 行"));
        roster.write(db, clear, controlWith(progress));
    }
    out() << "成功导入数量：" << roster.rowCount() << Qt::endl;
    return Ok;
}

int runExport(const QString& file, const QCommandLineParser& args) {
    if (args.isSet(QStringLiteral("central")))
        return central_tool::exportHall(file, args, interrupted, out(), err());
    const QString scopeText = args.value(QStringLiteral("scope"));
    if (!scopeText.isEmpty() && scopeText != QStringLiteral("all") &&
        scopeText != QStringLiteral("verified") && scopeText != QStringLiteral("unverified"))
        return usage(QStringLiteral("--scope 只能是 all、verified 或 unverified。"));
    const bool hasFrom = args.isSet(QStringLiteral("from")),
               hasTo = args.isSet(QStringLiteral("to"));
    if (hasFrom != hasTo)
        return usage(QStringLiteral("--from 与 --to 须同时给出。"));
    QDateTime from, to;
    if (hasFrom) {
        const auto f = parseTypedDateTime(args.value(QStringLiteral("from")));
        const auto t = parseTypedDateTime(args.value(QStringLiteral("to")));
        if (!f || !t)
            return usage(QStringLiteral("时间格式有误，例如 \"2024-06-05 08:30\"。"));
        from = *f;
        to = *t;
        if (!(to > from))
            return usage(QStringLiteral("查询的时间条件有误！"));
    }
    const QString id = args.value(QStringLiteral("id")).trimmed();
    if (args.isSet(QStringLiteral("id"))) {
        if (!isCitizenId(id))
            return usage(QStringLiteral(" 身份证号输入有误！"));
        if (!scopeText.isEmpty())
            return usage(QStringLiteral("--id 不与 --scope 同用（按证号搜索不分范围）。"));
    }

    QString query;
    if (!id.isEmpty())
        query = hasFrom ? idQuery(id, from, to) : idQuery(id);
    else if (hasFrom)
        query = periodQuery(scopeText == QStringLiteral("verified")     ? Scope::Verified
                            : scopeText == QStringLiteral("unverified") ? Scope::Unverified
                                                                        : Scope::All,
                            from, to);
    else
        query = allRecordsQuery();

    Database db;
    if (!openRecords(db))
        return Failed;
    Listing listing;
    listing.load(db, query);
    std::vector<ListingRow> rows;
    rows.reserve(static_cast<size_t>(listing.size()));
    for (int r = 0; r < listing.size(); ++r) {
        const ListingRow& row = listing.at(r);
        // Without a period the scope narrows the full listing.
        if (!hasFrom && scopeText == QStringLiteral("verified") && row.signres.isNull())
            continue;
        if (!hasFrom && scopeText == QStringLiteral("unverified") && !row.signres.isNull())
            continue;
        rows.push_back(row);
    }
    listing.clear();
    db.close();
    ExportOutcome outcome = ExportOutcome::Written;
    {
        Progress progress(QStringLiteral("导出 行"));
        outcome = exportRows(rows, exportHeaders(gridCaptions()), file, interrupted, [&](int n) {
            if (n != kFinishing)
                progress(n);
        });
    }
    if (outcome == ExportOutcome::Stopped) {
        err() << "EXCEL数据导出终止!" << Qt::endl;
        return interruptedExit();
    }
    out() << "EXCEL数据导出成功! " << rows.size() << " 行: " << file << Qt::endl;
    return Ok;
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    using namespace qv;
    QCoreApplication app(argc, argv);
    // Interrupted work stops between rows: an export leaves the target as it was, an import
    // rolls its transaction back.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    QCommandLineParser args;
    args.setApplicationDescription(QStringLiteral("核验系统 数据表导入导出"));
    args.addHelpOption();
    args.addPositionalArgument(QStringLiteral("command"),
                               QStringLiteral("template | import | export"));
    args.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("xlsx 文件"));
    args.addOptions({
        {QStringLiteral("clear"), QStringLiteral("导入前清空原数据")},
        {QStringLiteral("keep"), QStringLiteral("保留原数据，追加导入")},
        {QStringLiteral("accept-ids"), QStringLiteral("接受不符合格式的身份证号")},
        {QStringLiteral("scope"), QStringLiteral("all | verified | unverified"),
         QStringLiteral("scope")},
        {QStringLiteral("from"), QStringLiteral("起始时间"), QStringLiteral("DATE")},
        {QStringLiteral("to"), QStringLiteral("截止时间"), QStringLiteral("DATE")},
        {QStringLiteral("id"), QStringLiteral("身份证号"), QStringLiteral("ID")},
    });
    central_tool::addOptions(args);
    if (!args.parse(app.arguments()))
        return usage(args.errorText());
    if (args.isSet(QStringLiteral("help"))) {
        out() << args.helpText();
        return Ok;
    }
    const QStringList pos = args.positionalArguments();
    if (pos.value(0) == QStringLiteral("central") && pos.value(1) != QStringLiteral("init")) {
        try {
            return central_tool::bindings(pos, args, out(), err());
        } catch (const StationError& e) {
            err() << e.text() << Qt::endl;
            return Failed;
        }
    }
    if (pos.size() != 2)
        return usage(QStringLiteral("需要一个命令和一个文件。"));
    const QString& command = pos[0];
    const QString& file = pos[1];
    const bool isImport = command == QStringLiteral("import"),
               isExport = command == QStringLiteral("export");
    if (!isImport && (args.isSet(QStringLiteral("clear")) || args.isSet(QStringLiteral("keep")) ||
                      args.isSet(QStringLiteral("accept-ids"))))
        return usage(QStringLiteral("--clear、--keep、--accept-ids 只用于 import。"));
    if (!isExport && (args.isSet(QStringLiteral("scope")) || args.isSet(QStringLiteral("from")) ||
                      args.isSet(QStringLiteral("to")) || args.isSet(QStringLiteral("id"))))
        return usage(QStringLiteral("--scope、--from、--to、--id 只用于 export。"));
    try {
        if (command == QStringLiteral("central") && file == QStringLiteral("init"))
            return central_tool::init(args, out(), err());
        if (command == QStringLiteral("template"))
            return runTemplate(file);
        if (isImport)
            return runImport(file, args);
        if (isExport)
            return runExport(file, args);
        return usage(QStringLiteral("未知命令：") + command);
    } catch (const ExchangeStopped&) {
        err() << "已中止：未导入任何数据，数据表保持原状。" << Qt::endl;
        return interruptedExit();
    } catch (const CentralError& e) {
        err() << e.text() << Qt::endl;
    } catch (const ExchangeError& e) {
        err() << e.text() << Qt::endl;
    } catch (const DatabaseError& e) {
        err() << databaseReason(e) << Qt::endl;
    } catch (const std::exception& e) {
        err() << e.what() << Qt::endl;
    }
    return Failed;
}
