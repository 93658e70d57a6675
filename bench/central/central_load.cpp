// Load run: N simulated stations (default 50) each record M results (default 2,000) at a steady
// pace and push them through CentralSync, as the station does, into one server started for the
// run. Reports results per second, the 99th percentile from recording to acknowledgement, the
// CPU of the stations' process and of the server, checks that the server holds every result
// exactly once (count and checksum), then times the hall export of all of them.
//   central_load [stations] [results-per-station] [photo-bytes] [tick-ms]
//   central_load 0 N: only the hall export, of N results made on the server
#include "central/central_roster.h"
#include "central/central_schema.h"
#include "central/central_sync.h"
#include "central/pg_connection.h"
#include "exchange/result_export.h"
#include "records/database.h"
#include "records/records_database.h"
#include "support/pg_cluster.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <vector>

namespace {

using namespace qv;

// utime + stime (+ waited-for children) of a process, in seconds.
double processCpu(qint64 pid, bool children) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
    // After the command: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
    double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    if (children)
        ticks += fields.value(13).toDouble() + fields.value(14).toDouble();
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct SimStation {
    QTemporaryDir dir;
    Database db;
    QString name;
    std::unique_ptr<CentralSync> sync;
    int recorded = 0;
    qint64 acked = 0;
    std::vector<qint64> recordedAtNs; // by local ID
};

void hallExport(test::PgCluster& cluster) {
    PgConnection boss(cluster.url(QString::fromLatin1(test::PgCluster::kAdmin)),
                      test::PgCluster::kAdminPassword);
    QTemporaryDir out;
    QElapsedTimer exportTime;
    exportTime.start();
    const central::HallRows hall = central::fetchHallRows(boss, central::HallScope::All, {});
    const std::vector<ListingRow>& rows = hall.rows;
    const qint64 fetched = exportTime.elapsed();
    std::atomic_bool stop{false};
    exportRows(rows, hall.origin, exportHeaders(gridCaptions()) + central::hallOriginHeaders(),
               out.filePath(QStringLiteral("hall.xlsx")), stop);
    std::printf("hall export of %zu results: %.2f s (fetch %.2f s)\n", rows.size(),
                static_cast<double>(exportTime.elapsed()) / 1000.0,
                static_cast<double>(fetched) / 1000.0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    const int stations = a.size() > 1 ? a[1].toInt() : 50;
    const int perStation = a.size() > 2 ? a[2].toInt() : 2000;
    const int photoBytes = a.size() > 3 ? a[3].toInt() : 0;
    const int tickMs = a.size() > 4 ? a[4].toInt() : 20;
    const qint64 total = static_cast<qint64>(stations) * perStation;
    if (!test::PgCluster::available()) {
        std::printf("PostgreSQL server binaries not found in %s\n",
                    qPrintable(test::PgCluster::binDir()));
        return 1;
    }
    test::PgCluster cluster;
    if (!cluster.error().isEmpty()) {
        std::printf("server: %s\n", qPrintable(cluster.error()));
        return 1;
    }
    {
        PgConnection admin(cluster.url(QString::fromLatin1(test::PgCluster::kAdmin)),
                           test::PgCluster::kAdminPassword);
        central::migrate(admin);
        // One login per station, bound to its name, as a hall sets them up.
        for (int s = 0; s < stations; ++s) {
            const QString name = QStringLiteral("st%1").arg(s + 1, 2, 10, QLatin1Char('0'));
            admin.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'load' IN ROLE "
                                      "quorvant_station")
                           .arg(name));
            central::bindStation(admin, name, name);
        }
    }

    if (stations == 0) {
        PgConnection admin(cluster.url(QString::fromLatin1(test::PgCluster::kAdmin)),
                           test::PgCluster::kAdminPassword);
        admin.exec(
            QStringLiteral("INSERT INTO quorvant.results (station, local_id, signtime, idsn, name, "
                           "gender, address, signres, score) SELECT 'st' || (i % 50), i, "
                           "timestamp '2026-06-05 08:00' + i * interval '1 second', "
                           "'110105199001011234', '张三', '男', '北京市东城区', 'PASS', 0.91 "
                           "FROM generate_series(1, %1) i")
                .arg(perStation));
        hallExport(cluster);
        return 0;
    }
    std::vector<std::unique_ptr<SimStation>> sims;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> latenciesNs;
    latenciesNs.reserve(static_cast<size_t>(total));
    qint64 ackedTotal = 0;
    for (int s = 0; s < stations; ++s) {
        auto sim = std::make_unique<SimStation>();
        sim->name = QStringLiteral("st%1").arg(s + 1, 2, 10, QLatin1Char('0'));
        sim->db.open(sim->dir.filePath(QStringLiteral("ficdata.dat")), "k",
                     Database::OpenMode::CreateNew);
        for (const QString& sql : RecordsDatabase::schemaStatements())
            sim->db.execute(sql);
        // The local side is not what is measured: no flush per simulated result.
        sim->db.executeNative(QStringLiteral("PRAGMA synchronous=OFF"));
        sim->recordedAtNs.assign(static_cast<size_t>(perStation) + 1, 0);
        CentralSettings settings;
        settings.url = cluster.url(sim->name);
        settings.station = sim->name;
        settings.photos = photoBytes > 0;
        settings.key.password = "load";
        sim->sync = std::make_unique<CentralSync>(
            sim->db, settings,
            CentralSync::Options{.batchSize = 100, .retryMs = 500, .attemptRunning = {}});
        SimStation* raw = sim.get();
        QObject::connect(
            sim->sync.get(), &CentralSync::acknowledged, [&, raw](const QList<qint64>& ids) {
                const qint64 now = clock.nsecsElapsed();
                for (const qint64 id : ids)
                    latenciesNs.push_back(now - raw->recordedAtNs[static_cast<size_t>(id)]);
                raw->acked += ids.size();
                ackedTotal += ids.size();
                if (ackedTotal >= total)
                    app.quit();
            });
        sim->sync->start();
        sims.push_back(std::move(sim));
    }

    const QByteArray photo(photoBytes, 'p');
    const double serverCpu0 = processCpu(cluster.postmasterPid(), true);
    const double selfCpu0 = selfCpu();
    const qint64 start = clock.nsecsElapsed();
    QTimer pace;
    pace.setInterval(tickMs);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        for (auto& sim : sims) {
            if (sim->recorded >= perStation)
                continue;
            const QDateTime now = QDateTime::currentDateTime();
            Fields f{{QStringLiteral("idsn"), QStringLiteral("110105199001011234")},
                     {QStringLiteral("name"), QStringLiteral("张三")},
                     {QStringLiteral("signtime"), now},
                     {QStringLiteral("signres"), QStringLiteral("PASS")},
                     {QStringLiteral("score"), 0.91f}};
            if (photoBytes > 0) {
                f.push_back({QStringLiteral("IdPhoto"), photo});
                f.push_back({QStringLiteral("photo"), photo});
            }
            const qint64 id = sim->db.append(QStringLiteral("students"), f);
            sim->recordedAtNs[static_cast<size_t>(id)] = clock.nsecsElapsed();
            ++sim->recorded;
            sim->sync->resultRecorded();
        }
    });
    pace.start();
    QTimer::singleShot(600000, &app, [&] {
        std::printf("bound of 600 s reached\n");
        app.quit();
    });
    app.exec();
    const double seconds = static_cast<double>(clock.nsecsElapsed() - start) / 1e9;
    pace.stop();
    for (auto& sim : sims)
        sim->sync->stop();
    const double stationCpu = selfCpu() - selfCpu0;
    // Backends have ended with their connections: the postmaster has counted their CPU.
    QThread::msleep(500);
    const double serverCpu = processCpu(cluster.postmasterPid(), true) - serverCpu0;

    std::sort(latenciesNs.begin(), latenciesNs.end());
    auto pct = [&](double p) {
        return latenciesNs.empty()
                   ? 0.0
                   : static_cast<double>(latenciesNs[std::min(
                         latenciesNs.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(latenciesNs.size())))]) /
                         1e6;
    };
    std::printf(
        "stations %d x results %d (photos %d bytes each, one result per station every %d ms)\n",
        stations, perStation, photoBytes, tickMs);
    std::printf("acknowledged %lld of %lld in %.1f s: %.0f results/s\n",
                static_cast<long long>(ackedTotal), static_cast<long long>(total), seconds,
                static_cast<double>(ackedTotal) / seconds);
    std::printf("record -> acknowledgement: median %.1f ms, p99 %.1f ms, max %.1f ms\n", pct(0.5),
                pct(0.99), pct(1.0));
    std::printf("CPU: stations' process %.1f s, server %.1f s (over %.1f s)\n", stationCpu,
                serverCpu, seconds);

    // Every result exactly once: count, distinct keys, and a checksum of the keys against the
    // keys the stations recorded.
    PgConnection admin(cluster.url(QString::fromLatin1(test::PgCluster::kAdmin)),
                       test::PgCluster::kAdminPassword);
    const PgResult r = admin.exec(QStringLiteral(
        "SELECT count(*), count(DISTINCT (station, local_id, signtime)), "
        "md5(string_agg(station || ':' || local_id, ',' ORDER BY station, local_id)) "
        "FROM quorvant.results"));
    QStringList keys;
    for (const auto& sim : sims)
        for (int id = 1; id <= sim->recorded; ++id)
            keys << sim->name + QLatin1Char(':') + QString::number(id);
    const QString expected = QString::fromLatin1(
        QCryptographicHash::hash(keys.join(QLatin1Char(',')).toUtf8(), QCryptographicHash::Md5)
            .toHex());
    const bool exact =
        r.integer(0, 0) == total && r.integer(0, 1) == total && r.text(0, 2) == expected;
    std::printf("server holds %lld results, %lld distinct keys, checksum %s: %s\n",
                static_cast<long long>(r.integer(0, 0)), static_cast<long long>(r.integer(0, 1)),
                r.text(0, 2) == expected ? "matches" : "DIFFERS", exact ? "exact" : "NOT EXACT");

    hallExport(cluster);
    return exact ? 0 : 1;
}
