#include "central_commands.h"

#include "central/central_roster.h"
#include "central/central_schema.h"
#include "central/central_settings.h"
#include "central/pg_connection.h"
#include "core/station_paths.h"
#include "exchange/result_export.h"
#include "exchange/roster_import.h"
#include "settings/ini_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

namespace qv::central_tool {

namespace {

enum Exit { Ok = 0, Failed = 1, Usage = 2 };

// The server from --url, else from the settings beside the program; the password from the key
// file beside the program, else libpq's own sources (PGPASSFILE, ~/.pgpass).
std::unique_ptr<PgConnection> connectServer(const QCommandLineParser& args, QTextStream& err) {
    const StationPaths paths = StationPaths::forStationTool();
    IniFile ini(paths.settingsFile());
    CentralSettings settings = CentralSettings::load(ini, paths, {});
    if (args.isSet(QStringLiteral("url"))) {
        settings.url = args.value(QStringLiteral("url")).trimmed();
        settings.key = CentralKey::read(
            paths.inConfig(paths.programName + QLatin1StringView(CentralKey::kFileSuffix)));
    }
    if (!settings.enabled()) {
        err << "未设置中心库地址：请用 --url 给出，或在 " << paths.settingsFile()
            << " 的 [CENTRAL] 中设置 URL。" << Qt::endl;
        return nullptr;
    }
    if (!settings.key.refusal.isEmpty()) {
        err << settings.key.refusal << Qt::endl;
        return nullptr;
    }
    return std::make_unique<PgConnection>(settings.url, settings.key.password);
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
    const std::vector<ListingRow> rows =
        central::fetchHallRows(*conn, scope, args.value(QStringLiteral("station")).trimmed());
    if (exportRows(rows, exportHeaders(gridCaptions()), file, stop) == ExportOutcome::Stopped) {
        err << "EXCEL数据导出终止!" << Qt::endl;
        return Failed;
    }
    out << "EXCEL数据导出成功! " << rows.size() << " 行: " << file << Qt::endl;
    return Ok;
}

} // namespace qv::central_tool
