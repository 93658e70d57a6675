// Load run of the hall's page: a hall of S stations (default 50) with N results and N roster
// rows (default 100,000) on a server started for the run, quorvant-hall serving it, P open pages
// (default 20) listening to the live stream, and the stations sending one result each every
// tick (default 500 ms) for T seconds (default 30). Reports how long the overview takes to be
// ready (the page and its data, read anew after a change) before and during the load, and the
// time from each result's send (its transaction included) to its arrival on every page (p50,
// p99, max).
//   hall_load [stations] [results] [pages] [seconds] [tick-ms]
#include "central/central_push.h"
#include "central/central_schema.h"
#include "central/pg_connection.h"
#include "support/pg_cluster.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A signed-in supervisor's cookie.
std::string signIn(httplib::Client& cli) {
    auto page = cli.Get("/login");
    if (!page)
        return {};
    const std::string cookie = page->get_header_value("Set-Cookie");
    const std::string form = cookie.substr(0, cookie.find(';'));
    const QRegularExpression token(QStringLiteral("name=\"form_token\" value=\"([0-9a-f]+)\""));
    const auto m = token.match(QString::fromStdString(page->body));
    auto res = cli.Post("/login", {{"Cookie", form}},
                        "login=boss&password=bosspw&form_token=" + m.captured(1).toStdString(),
                        "application/x-www-form-urlencoded");
    if (!res || res->status != 303)
        return {};
    const std::string session = res->get_header_value("Set-Cookie");
    return session.substr(0, session.find(';'));
}

// The page as a browser opens it: its HTML, then the overview's data.
double overviewReadyMs(httplib::Client& cli, const std::string& cookie) {
    const auto t = Clock::now();
    auto html = cli.Get("/", {{"Cookie", cookie}});
    auto data = cli.Get("/api/overview", {{"Cookie", cookie}});
    if (!html || html->status != 200 || !data || data->status != 200)
        return -1;
    return msSince(t);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    const int stations = arg(1, 50);
    const int results = arg(2, 100000);
    const int pages = arg(3, 20);
    const int seconds = arg(4, 30);
    const int tickMs = arg(5, 500);

    if (!test::PgCluster::available()) {
        std::fprintf(stderr, "no PostgreSQL server binaries in %s\n",
                     qPrintable(test::PgCluster::binDir()));
        return 1;
    }
    test::PgCluster cluster;
    if (!cluster.error().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(cluster.error()));
        return 1;
    }
    const QString adminUrl = cluster.url(QString::fromLatin1(test::PgCluster::kAdmin));
    {
        PgConnection admin(adminUrl, test::PgCluster::kAdminPassword);
        central::migrate(admin);
        admin.execScript(QStringLiteral(
            "CREATE ROLE boss LOGIN PASSWORD 'bosspw' IN ROLE quorvant_supervisor;"
            "CREATE ROLE hallview LOGIN PASSWORD 'hallpw' IN ROLE quorvant_supervisor;"));
        for (int s = 1; s <= stations; ++s) {
            const QString login = QStringLiteral("st%1").arg(s, 2, 10, QLatin1Char('0'));
            admin.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD 'stpw' IN ROLE "
                                      "quorvant_station")
                           .arg(login));
            central::bindStation(admin, login,
                                 QStringLiteral("gate-%1").arg(s, 2, 10, QLatin1Char('0')));
        }
        const auto t = Clock::now();
        // The hall as it stands before the run: the roster, and results for most of it (one in
        // ten failed), over a day; the announcements are left out of the filling.
        admin.execScript(
            QStringLiteral(
                "SET session_replication_role = replica;"
                "INSERT INTO quorvant.roster (position, name, idsn) SELECT i, '考生' || i, "
                "lpad(i::text, 18, '0') FROM generate_series(1, %1) i;"
                "INSERT INTO quorvant.results (station, local_id, signtime, idsn, name, signres, "
                "score, idphoto, photo) SELECT 'gate-' || lpad((i %% %2 + 1)::text, 2, '0'), i, "
                "timestamp '2026-06-05 08:00' + i * interval '500 ms', lpad(i::text, 18, '0'), "
                "'考生' || i, CASE WHEN i %% 10 = 0 THEN 'FAIL' ELSE 'PASS' END, 0.5 + (i %% 50) / "
                "100.0, decode(repeat('42', 2000), 'hex'), decode(repeat('42', 4000), 'hex') FROM "
                "generate_series(1, %1) i;"
                "ANALYZE quorvant.results; ANALYZE quorvant.roster;")
                .replace(QStringLiteral("%%"), QStringLiteral("%"))
                .arg(results)
                .arg(stations));
        std::printf("hall filled: %d stations, %d roster rows, %d results in %.1f s\n", stations,
                    results, results, msSince(t) / 1000);
    }

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const int port = probe.serverPort();
    probe.close();
    QProcess hall;
    hall.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QString hallUrl = cluster.url(QStringLiteral("hallview"));
    hallUrl.replace(QStringLiteral("hallview@"), QStringLiteral("hallview:hallpw@"));
    hall.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../bin/quorvant-hall"),
               {QStringLiteral("--url"), hallUrl, QStringLiteral("--port"), QString::number(port)});
    if (!hall.waitForStarted()) {
        std::fprintf(stderr, "quorvant-hall did not start\n");
        return 1;
    }
    httplib::Client cli("127.0.0.1", port);
    std::string cookie;
    for (int i = 0; i < 100 && cookie.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cookie = signIn(cli);
    }
    if (cookie.empty()) {
        std::fprintf(stderr, "could not sign in\n");
        return 1;
    }

    // The overview after a change (a new result invalidates what the server keeps).
    std::vector<double> quiet;
    {
        PgConnection station(cluster.url(QStringLiteral("st01")), "stpw");
        for (int i = 0; i < 5; ++i) {
            PushRow row;
            row.localId = 10000000 + i;
            row.signtime = QStringLiteral("2026-06-05 20:00:0%1.000").arg(i);
            row.signres = QStringLiteral("PASS");
            central::pushBatch(station, QStringLiteral("gate-01"), {row});
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            quiet.push_back(overviewReadyMs(cli, cookie));
        }
    }
    std::printf("overview ready (page + data, read anew): first %.0f ms, max of %zu %.0f ms\n",
                quiet.front(), quiet.size(), *std::max_element(quiet.begin(), quiet.end()));

    // The open pages.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> committed; // by station|local ID, at the send
    std::vector<double> latencies;
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> listeners;
    for (int p = 0; p < pages; ++p)
        listeners.emplace_back([&] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(5, 0);
            std::string buffer;
            bool counted = false;
            while (!stop) {
                c.Get("/events", {{"Cookie", cookie}}, [&](const char* data, size_t length) {
                    if (!counted) {
                        counted = true;
                        ++opened;
                    }
                    buffer.append(data, length);
                    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                        const std::string event = buffer.substr(0, end);
                        buffer.erase(0, end + 2);
                        if (event.rfind("event: result\ndata: ", 0) != 0)
                            continue;
                        const auto rows = nlohmann::json::parse(event.substr(20));
                        const auto now = Clock::now();
                        const std::lock_guard lock(mutex);
                        for (const auto& r : rows) {
                            const auto it =
                                committed.find(r["station"].get<std::string>() + "|" +
                                               std::to_string(r["localId"].get<long long>()));
                            if (it != committed.end())
                                latencies.push_back(
                                    std::chrono::duration<double, std::milli>(now - it->second)
                                        .count());
                        }
                    }
                    return !stop.load();
                });
            }
        });
    for (int i = 0; i < 100 && opened < pages; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("open pages: %d\n", opened.load());

    // The load: each station sends one result per tick, as its own login.
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    const auto loadStart = Clock::now();
    for (int s = 1; s <= stations; ++s)
        senders.emplace_back([&, s] {
            const QString login = QStringLiteral("st%1").arg(s, 2, 10, QLatin1Char('0'));
            const QString name = QStringLiteral("gate-%1").arg(s, 2, 10, QLatin1Char('0'));
            PgConnection conn(cluster.url(login), "stpw");
            std::this_thread::sleep_for(std::chrono::milliseconds(tickMs * s / stations));
            for (int i = 0; msSince(loadStart) < seconds * 1000.0; ++i) {
                PushRow row;
                row.localId = 20000000 + i;
                row.signtime = QStringLiteral("2026-06-06 08:00:00.000");
                row.signres = i % 10 == 0 ? QStringLiteral("FAIL") : QStringLiteral("PASS");
                row.name = QStringLiteral("新考生");
                row.idphoto = QByteArray(2000, 'B');
                row.photo = QByteArray(4000, 'B');
                const std::string key = name.toStdString() + "|" + std::to_string(row.localId);
                {
                    // Counted from before the send: the commit itself is part of the wait.
                    const std::lock_guard lock(mutex);
                    committed[key] = Clock::now();
                }
                central::pushBatch(conn, name, {row});
                ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
            }
        });
    // A page opened while the load runs.
    std::vector<double> loaded;
    std::thread reader([&] {
        httplib::Client c("127.0.0.1", port);
        while (msSince(loadStart) < seconds * 1000.0) {
            loaded.push_back(overviewReadyMs(c, cookie));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    });
    for (auto& t : senders)
        t.join();
    reader.join();
    std::this_thread::sleep_for(std::chrono::seconds(3)); // the last results reach the pages
    stop = true;
    for (auto& t : listeners)
        t.join();
    hall.terminate();
    hall.waitForFinished(10000);

    const size_t expected = static_cast<size_t>(sent.load()) * static_cast<size_t>(opened.load());
    std::printf("load: %d results from %d stations in %d s (%.0f/s), %d pages\n", sent.load(),
                stations, seconds, sent.load() / static_cast<double>(seconds), opened.load());
    std::printf("result to page: %zu of %zu arrivals, p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
                latencies.size(), expected, percentile(latencies, 0.5), percentile(latencies, 0.99),
                latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()));
    std::printf("overview ready during the load: p50 %.0f ms, max %.0f ms (%zu reads)\n",
                percentile(loaded, 0.5),
                loaded.empty() ? 0 : *std::max_element(loaded.begin(), loaded.end()),
                loaded.size());
    const bool ok = latencies.size() == expected && percentile(latencies, 0.99) <= 2000 &&
                    *std::max_element(quiet.begin(), quiet.end()) < 1000;
    std::printf("%s\n", ok ? "within the targets (overview < 1 s, p99 <= 2 s, every result)"
                           : "OUTSIDE the targets");
    return ok ? 0 : 1;
}
