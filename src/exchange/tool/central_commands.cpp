#include "central_commands.h"

#include "central/central_roster.h"
#include "central/central_schema.h"
#include "central/pg_connection.h"
#include "exchange/result_export.h"
#include "exchange/roster_import.h"

#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace qv::central_tool {

namespace {

enum Exit { Ok = 0, Failed = 1, Usage = 2 };

// The password typed on the terminal, not shown.
QByteArray askPassword(QTextStream& err) {
    err << "中心库密码：" << Qt::flush;
    termios saved{};
    const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (tty)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    err << Qt::endl;
    return QByteArray::fromStdString(line);
}

// The owner's and the supervisor's own login: the server and login from --url; the password
// from libpq's own sources (PGPASSFILE, ~/.pgpass), else asked for on a terminal. Never the
// station's settings or its key file, which hold a station's login.
std::unique_ptr<PgConnection> connectServer(const QCommandLineParser& args, QTextStream& err) {
    const QString url = args.value(QStringLiteral("url")).trimmed();
    if (url.isEmpty()) {
        err << "请用 --url 给出中心库地址和所有者或管理员的登录名，例如 "
               "--url \"postgresql://supervisor@hall-server/quorvant\"。"
            << Qt::endl;
        return nullptr;
    }
    try {
        return std::make_unique<PgConnection>(url, QByteArray());
    } catch (const CentralError& e) {
        if (!e.text().contains(QLatin1StringView("no password supplied")))
            throw;
        if (!::isatty(STDIN_FILENO)) {
            err << "中心库要求密码：请把它写进 ~/.pgpass 或 PGPASSFILE 指定的文件（一行 "
                   "主机:端口:库名:登录名:密码，权限 600），或在终端上运行本命令以输入密码。"
                << Qt::endl;
            return nullptr;
        }
    }
    const QByteArray password = askPassword(err);
    return std::make_unique<PgConnection>(url, password);
}

} // namespace

void addOptions(QCommandLineParser& args) {
    args.addOptions({
        {QStringLiteral("central"), QStringLiteral("对中心库（PostgreSQL）导入名单或导出结果")},
        {QStringLiteral("url"), QStringLiteral("中心库连接地址（libpq URI）"),
         QStringLiteral("URL")},
        {QStringLiteral("station"),
         QStringLiteral("只导出该核验站的结果；central init 中为示例站名"), QStringLiteral("NAME")},
        {QStringLiteral("supervisor"), QStringLiteral("central init 中示例管理员角色名"),
         QStringLiteral("NAME")},
    });
}

int init(const QCommandLineParser& args, QTextStream& out, QTextStream& err) {
    const auto conn = connectServer(args, err);
    if (!conn)
        return Failed;
    const int before = central::schemaVersion(*conn);
    central::migrate(*conn,
                     [&](int n) { out << "已升级中心库结构：第 " << n << " 版" << Qt::endl; });
    const int after = central::schemaVersion(*conn);
    if (after == before)
        out << "中心库结构已是最新（第 " << after << " 版）。" << Qt::endl;
    const QString station = args.isSet(QStringLiteral("station"))
                                ? args.value(QStringLiteral("station"))
                                : QStringLiteral("station01");
    const QString supervisor = args.isSet(QStringLiteral("supervisor"))
                                   ? args.value(QStringLiteral("supervisor"))
                                   : QStringLiteral("supervisor");
    out << Qt::endl << central::roleStatements(station, supervisor);
    return Ok;
}

int bindings(const QStringList& words, const QCommandLineParser& args, QTextStream& out,
             QTextStream& err) {
    const QString& what = words.value(1);
    const bool bind = what == QStringLiteral("bind") && words.size() == 4;
    const bool unbind = what == QStringLiteral("unbind") && words.size() == 3;
    const bool list = what == QStringLiteral("bindings") && words.size() == 2;
    if (!bind && !unbind && !list) {
        err << "用法: quorvant-records central bind LOGIN STATION --url URL" << Qt::endl
            << "      quorvant-records central unbind LOGIN --url URL" << Qt::endl
            << "      quorvant-records central bindings --url URL" << Qt::endl;
        return Usage;
    }
    const auto conn = connectServer(args, err);
    if (!conn)
        return Failed;
    if (bind) {
        central::bindStation(*conn, words[2], words[3]);
        out << "登录名 " << words[2] << " 已登记为核验站 " << words[3] << Qt::endl;
    } else if (unbind) {
        out << (central::unbindStation(*conn, words[2]) ? "已取消登记：" : "本无登记：") << words[2]
            << Qt::endl;
    } else {
        for (const auto& [login, station] : central::stationBindings(*conn))
            out << login << '\t' << station << Qt::endl;
    }
    return Ok;
}

int publish(const RosterImport& roster, const QCommandLineParser& args, QTextStream& out,
            QTextStream& err) {
    std::vector<HallRosterEntry> entries;
    entries.reserve(static_cast<size_t>(roster.rowCount()));
    for (int row = 2; row <= roster.rowCount() + 1; ++row) {
        const RosterEntry e = roster.entry(row);
        entries.push_back({e.name, e.idsn, e.mobile, e.remark, e.start, e.stop});
    }
    const auto conn = connectServer(args, err);
    if (!conn)
        return Failed;
    const qint64 version = central::publishRoster(*conn, entries);
    out << "成功发布到中心库：" << entries.size() << " 人（名单第 " << version << " 版）"
        << Qt::endl;
    return Ok;
}

int exportHall(const QString& file, const QCommandLineParser& args, const std::atomic_bool& stop,
               QTextStream& out, QTextStream& err) {
    const QString scopeText = args.value(QStringLiteral("scope"));
    central::HallScope scope = central::HallScope::All;
    if (scopeText == QStringLiteral("verified"))
        scope = central::HallScope::Verified;
    else if (scopeText == QStringLiteral("unverified"))
        scope = central::HallScope::Unverified;
    else if (scopeText == QStringLiteral("passed"))
        scope = central::HallScope::Passed;
    else if (scopeText == QStringLiteral("failed"))
        scope = central::HallScope::Failed;
    else if (!scopeText.isEmpty() && scopeText != QStringLiteral("all")) {
        err << "--central 时 --scope 只能是 all、verified、unverified、passed 或 failed。"
            << Qt::endl;
        return Usage;
    }
    if (args.isSet(QStringLiteral("from")) || args.isSet(QStringLiteral("to")) ||
        args.isSet(QStringLiteral("id"))) {
        err << "--central 导出不支持 --from、--to、--id。" << Qt::endl;
        return Usage;
    }
    const auto conn = connectServer(args, err);
    if (!conn)
        return Failed;
    const central::HallRows hall =
        central::fetchHallRows(*conn, scope, args.value(QStringLiteral("station")).trimmed());
    const std::vector<ListingRow>& rows = hall.rows;
    if (exportRows(rows, hall.origin, exportHeaders(gridCaptions()) + central::hallOriginHeaders(),
                   file, stop) == ExportOutcome::Stopped) {
        err << "EXCEL数据导出终止!" << Qt::endl;
        return Failed;
    }
    out << "EXCEL数据导出成功! " << rows.size() << " 行: " << file << Qt::endl;
    return Ok;
}

} // namespace qv::central_tool
