#include "central/central_push.h"
#include "central/central_roster.h"
#include "central/central_schema.h"
#include "central/central_settings.h"
#include "central/central_sync.h"
#include "central/pg_connection.h"
#include "core/clock.h"
#include "exchange/package_builder.h"
#include "exchange/result_export.h"
#include "records/database.h"
#include "records/recorder.h"
#include "records/records_database.h"
#include "settings/ini_file.h"
#include "support/pg_cluster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>

namespace qv {
namespace {

using test::PgCluster;

const QByteArray kStationPassword = "station-secret";
const QByteArray kBossPassword = "boss-secret";

// A records file as the station makes it, with n append-mode results.
class LocalFile {
public:
    explicit LocalFile(int results = 0) {
        db.open(dir.filePath(QStringLiteral("ficdata.dat")), "k", Database::OpenMode::CreateNew);
        for (const QString& sql : RecordsDatabase::schemaStatements())
            db.execute(sql);
        for (int i = 0; i < results; ++i)
            record(QStringLiteral("张%1").arg(i), QStringLiteral("11010119900101%1").arg(1000 + i));
    }
    // One outcome through the station's own recorder, a second later than the last.
    void record(const QString& name, const QString& id, int mode = 0) {
        clock.advanceMs(1000);
        StationSettings settings;
        settings.Mode = mode;
        VerificationRecorder recorder(db, clock, settings);
        TIdCardRec card;
        card.Name = name;
        card.ID = id;
        card.Gender = QStringLiteral("男");
        card.RZres = 1;
        card.RZscore = 0.91f;
        recorder.RecordResult({card, QByteArray("card-bmp"), QByteArray("face\0bmp", 8)});
    }

    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2026, 6, 5), QTime(8, 0))};
    Database db;
};

class CentralTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!PgCluster::available())
            return;
        cluster = new PgCluster;
        if (!cluster->error().isEmpty())
            return;
        PgConnection admin = adminConnection();
        central::migrate(admin);
        for (const char* station : {"station01", "station02"})
            admin.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE quorvant_station")
                           .arg(QLatin1StringView(station), QLatin1StringView(kStationPassword)));
        admin.exec(
            QStringLiteral("CREATE ROLE boss LOGIN PASSWORD '%1' IN ROLE quorvant_supervisor")
                .arg(QLatin1StringView(kBossPassword)));
    }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    void SetUp() override {
        if (!PgCluster::available())
            GTEST_SKIP() << "PostgreSQL server binaries not found in "
                         << PgCluster::binDir().toStdString()
                         << " (install the postgresql package)";
        ASSERT_TRUE(cluster->error().isEmpty()) << cluster->error().toStdString();
        // A test that stopped the server leaves it stopped.
        ASSERT_TRUE(cluster->start()) << cluster->error().toStdString();
        PgConnection admin = adminConnection();
        admin.exec(QStringLiteral("TRUNCATE quorvant.results, quorvant.roster"));
        admin.exec(QStringLiteral("UPDATE quorvant.roster_version SET version = 0"));
    }

    static PgConnection adminConnection() {
        return PgConnection(cluster->url(QString::fromLatin1(PgCluster::kAdmin)),
                            PgCluster::kAdminPassword);
    }
    static PgConnection stationConnection(const QString& role = QStringLiteral("station01")) {
        return PgConnection(cluster->url(role), kStationPassword);
    }
    static PgConnection bossConnection() {
        return PgConnection(cluster->url(QStringLiteral("boss")), kBossPassword);
    }

    static qint64 serverCount(const QString& where = QStringLiteral("true")) {
        PgConnection admin = adminConnection();
        return admin.exec(QStringLiteral("SELECT count(*) FROM quorvant.results WHERE ") + where)
            .integer(0, 0);
    }
    // Count, distinct keys and a checksum over the keys: duplicates or losses change them.
    static QString serverDigest() {
        PgConnection admin = adminConnection();
        const PgResult r = admin.exec(QStringLiteral(
            "SELECT count(*), count(DISTINCT (station, local_id, signtime)), "
            "md5(string_agg(station || ':' || local_id || ':' || signtime, ',' ORDER BY station, "
            "local_id, signtime)) FROM quorvant.results"));
        return r.text(0, 0) + QLatin1Char('/') + r.text(0, 1) + QLatin1Char('/') + r.text(0, 2);
    }

    static CentralSettings settingsFor(const QString& role, const QString& station,
                                       const QByteArray& password = kStationPassword) {
        CentralSettings s;
        s.url = cluster->url(role);
        s.station = station;
        s.key.password = password;
        return s;
    }

    static bool spinUntil(const std::function<bool()>& done, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    static inline PgCluster* cluster = nullptr;
};

TEST_F(CentralTest, SchemaMigratesOnceAndStationRoleMayOnlyInsertAndReadTheRoster) {
    PgConnection admin = adminConnection();
    EXPECT_TRUE(central::migrate(admin).isEmpty()); // already at the newest version
    EXPECT_EQ(central::schemaVersion(admin), central::migrations().size());

    LocalFile local(2);
    central::prepareLocal(local.db);
    const PushBatch batch = central::pendingBatch(local.db, 10, true);
    ASSERT_EQ(batch.size(), 2U);
    PgConnection station = stationConnection();
    EXPECT_EQ(central::pushBatch(station, QStringLiteral("hall-A"), batch), 2);
    // A resend needs nothing beyond INSERT and changes nothing.
    EXPECT_EQ(central::pushBatch(station, QStringLiteral("hall-A"), batch), 0);
    EXPECT_EQ(serverCount(), 2);
    EXPECT_EQ(serverCount(QStringLiteral("pushed_by = 'station01'")), 2);

    struct Case {
        const char* sql;
        bool allowed;
    };
    const Case cases[] = {
        {"SELECT count(*) FROM quorvant.roster", true},
        {"SELECT count(*) FROM quorvant.results", false},
        {"SELECT photo FROM quorvant.results", false},
        {"UPDATE quorvant.results SET signres = 'PASS'", false},
        {"DELETE FROM quorvant.results", false},
        {"DELETE FROM quorvant.roster", false},
        {"CREATE TABLE quorvant.mine (x int)", false},
    };
    for (const Case& c : cases) {
        bool ok = true;
        try {
            station.exec(QString::fromLatin1(c.sql));
        } catch (const CentralError& e) {
            ok = false;
            EXPECT_TRUE(e.text().contains(QStringLiteral("permission denied")))
                << e.text().toStdString();
        }
        EXPECT_EQ(ok, c.allowed) << c.sql;
    }
    PgConnection boss = bossConnection();
    const PgResult photos =
        boss.exec(QStringLiteral("SELECT photo FROM quorvant.results ORDER BY local_id"));
    ASSERT_EQ(photos.rows(), 2);
    EXPECT_EQ(photos.bytes(0, 0), QByteArray("face\0bmp", 8));
}

TEST_F(CentralTest, FailingMigrationLeavesNothingBehind) {
    PgConnection admin = adminConnection();
    admin.exec(QStringLiteral("DROP DATABASE IF EXISTS scratch"));
    admin.exec(QStringLiteral("CREATE DATABASE scratch"));
    {
        PgConnection scratch(
            cluster->url(QString::fromLatin1(PgCluster::kAdmin), QStringLiteral("scratch")),
            PgCluster::kAdminPassword);
        // A table in the way makes the first migration fail half-way.
        scratch.execScript(
            QStringLiteral("CREATE SCHEMA quorvant; CREATE TABLE quorvant.roster (x int)"));
        try {
            central::migrate(scratch);
            ADD_FAILURE() << "the migration should fail";
        } catch (const CentralError& e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("第 1 版"))) << e.text().toStdString();
        }
        EXPECT_EQ(central::schemaVersion(scratch), 0);
        EXPECT_EQ(scratch.exec(QStringLiteral("SELECT to_regclass('quorvant.results') IS NULL"))
                      .text(0, 0),
                  QStringLiteral("t"));
    }
    admin.exec(QStringLiteral("DROP DATABASE scratch"));
}

TEST_F(CentralTest, LinkCases) {
    struct Case {
        const char* what;
        std::function<CentralSettings()> settings;
        const char* errorContains;
    };
    const Case cases[] = {
        {"wrong password",
         [] { return settingsFor(QStringLiteral("station01"), QStringLiteral("s"), "nope"); },
         "用户名或密码不符"},
        {"TLS required by a server without TLS",
         [] {
             CentralSettings s = settingsFor(QStringLiteral("station01"), QStringLiteral("s"));
             s.url =
                 cluster->tcpUrl(QStringLiteral("station01"), QStringLiteral("?sslmode=require"));
             return s;
         },
         "TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocalFile local(3);
        CentralSync sync(local.db, c.settings(),
                         {.batchSize = 100, .retryMs = 200, .attemptRunning = {}});
        sync.start();
        ASSERT_TRUE(spinUntil([&] { return !sync.lastError().isEmpty(); }));
        EXPECT_TRUE(sync.lastError().contains(QString::fromUtf8(c.errorContains)))
            << sync.lastError().toStdString();
        EXPECT_FALSE(sync.lastError().contains(QLatin1StringView(kStationPassword)));
        EXPECT_EQ(sync.statusText(), QStringLiteral("中心库离线，待上传 3 条"));
        sync.stop();
    }
    EXPECT_EQ(serverCount(), 0);
}

TEST_F(CentralTest, PushedWhileOnlineWithAndWithoutPhotos) {
    for (const bool photos : {true, false}) {
        SCOPED_TRACE(photos);
        LocalFile local(150); // two batches
        CentralSettings settings =
            settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A"));
        settings.photos = photos;
        CentralSync sync(local.db, settings,
                         {.batchSize = 100, .retryMs = 200, .attemptRunning = {}});
        QStringList statuses;
        QObject::connect(&sync, &CentralSync::statusChanged,
                         [&](const QString& s) { statuses << s; });
        sync.start();
        ASSERT_TRUE(spinUntil([&] { return sync.statusText() == QStringLiteral("中心库已同步"); }))
            << sync.statusText().toStdString();
        EXPECT_EQ(serverCount(), 150);
        EXPECT_EQ(serverCount(QStringLiteral("photo IS NOT NULL")), photos ? 150 : 0);
        // One more result goes up by itself.
        local.record(QStringLiteral("李四"), QStringLiteral("110101199001019999"));
        sync.resultRecorded();
        ASSERT_TRUE(spinUntil([&] { return serverCount() == 151 && sync.pending() == 0; }));
        // A result stamped before the others (the clock set back) is not passed over.
        local.clock.set(local.clock.now().addSecs(-3600));
        local.record(QStringLiteral("李五"), QStringLiteral("110101199001019998"));
        sync.resultRecorded();
        ASSERT_TRUE(spinUntil([&] { return serverCount() == 152 && sync.pending() == 0; }));
        EXPECT_EQ(statuses.first(), QStringLiteral("中心库离线，待上传 150 条"));
        EXPECT_EQ(statuses.last(), QStringLiteral("中心库已同步"));
        sync.stop();
        adminConnection().exec(QStringLiteral("TRUNCATE quorvant.results"));
    }
}

TEST_F(CentralTest, ServerDownAtStartRowsWaitAndGoUpOnceOnReturn) {
    cluster->stop();
    LocalFile local(120);
    CentralSync sync(local.db, settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
                     {.batchSize = 50, .retryMs = 200, .attemptRunning = {}});
    sync.start();
    ASSERT_TRUE(spinUntil([&] { return !sync.lastError().isEmpty(); }));
    EXPECT_EQ(sync.statusText(), QStringLiteral("中心库离线，待上传 120 条"));
    local.record(QStringLiteral("王五"),
                 QStringLiteral("110101199001018888")); // the station goes on
    sync.resultRecorded();
    EXPECT_EQ(sync.statusText(), QStringLiteral("中心库离线，待上传 121 条"));
    ASSERT_TRUE(cluster->start());
    ASSERT_TRUE(spinUntil([&] { return sync.statusText() == QStringLiteral("中心库已同步"); }))
        << sync.statusText().toStdString();
    EXPECT_EQ(serverDigest().section(QLatin1Char('/'), 0, 1), QStringLiteral("121/121"));
    sync.stop();
}

TEST_F(CentralTest, ServerKilledMidBatchCommitsNothingAndTheResendIsWhole) {
    LocalFile local(40);
    central::prepareLocal(local.db);
    const PushBatch batch = central::pendingBatch(local.db, 100, true);
    {
        PgConnection station = stationConnection();
        EXPECT_THROW(central::pushBatch(station, QStringLiteral("hall-A"), batch,
                                        [](int row) {
                                            if (row == 20)
                                                cluster->stop(true);
                                        }),
                     CentralError);
    }
    ASSERT_TRUE(cluster->start());
    EXPECT_EQ(serverCount(), 0);
    EXPECT_EQ(central::pendingCount(local.db), 40);
    PgConnection station = stationConnection();
    EXPECT_EQ(central::pushBatch(station, QStringLiteral("hall-A"), batch), 40);
    central::acknowledge(local.db, batch);
    EXPECT_EQ(central::pendingCount(local.db), 0);
}

TEST_F(CentralTest, StationKilledMidPushNeverDuplicates) {
    // kill before the commit and after it (before the acknowledgement)
    for (const int killAt : {10, -1}) {
        SCOPED_TRACE(killAt);
        LocalFile local(30);
        central::prepareLocal(local.db);
        const QString url = cluster->url(QStringLiteral("station01"));
        const pid_t child = fork();
        if (child == 0) {
            // The child: a station process pushing its batch, killed without warning.
            try {
                const PushBatch batch = central::pendingBatch(local.db, 100, true);
                PgConnection conn(url, kStationPassword);
                central::pushBatch(conn, QStringLiteral("hall-A"), batch, [&](int row) {
                    if (row == killAt)
                        ::raise(SIGKILL);
                });
            } catch (...) {
                ::_exit(3);
            }
            ::raise(SIGKILL); // after the commit, before the acknowledgement
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
        // The server rolled back or kept the whole batch; the local file acknowledges nothing.
        const qint64 before = serverCount();
        EXPECT_EQ(before, killAt >= 0 ? 0 : 30);
        EXPECT_EQ(central::pendingCount(local.db), 30);
        const PushBatch again = central::pendingBatch(local.db, 100, true);
        PgConnection station = stationConnection();
        EXPECT_EQ(central::pushBatch(station, QStringLiteral("hall-A"), again), 30 - before);
        EXPECT_EQ(serverDigest().section(QLatin1Char('/'), 0, 1), QStringLiteral("30/30"));
        adminConnection().exec(QStringLiteral("TRUNCATE quorvant.results"));
    }
}

TEST_F(CentralTest, StationsWithTheSameLocalIdsAndRowsVerifiedAgainAreSeparateResults) {
    LocalFile a(5), b(5);
    for (auto* local : {&a, &b}) {
        central::prepareLocal(local->db);
        const PushBatch batch = central::pendingBatch(local->db, 100, false);
        EXPECT_EQ(batch.front().localId, 1);
        PgConnection conn = stationConnection(local == &a ? QStringLiteral("station01")
                                                          : QStringLiteral("station02"));
        central::pushBatch(conn, local == &a ? QStringLiteral("hall-A") : QStringLiteral("hall-B"),
                           batch);
        central::acknowledge(local->db, batch);
    }
    EXPECT_EQ(serverCount(), 10);

    // A fill-in row verified again is another result; the first one stays on the server.
    LocalFile fill;
    fill.db.execute(
        QStringLiteral("INSERT INTO students (name, idsn) VALUES ('赵六', '110101199001017777')"));
    central::prepareLocal(fill.db);
    PgConnection conn = stationConnection();
    for (int round = 0; round < 2; ++round) {
        fill.record(QStringLiteral("赵六"), QStringLiteral("110101199001017777"), 1);
        const PushBatch batch = central::pendingBatch(fill.db, 100, false);
        ASSERT_EQ(batch.size(), 1U);
        central::pushBatch(conn, QStringLiteral("hall-C"), batch);
        central::acknowledge(fill.db, batch);
    }
    EXPECT_EQ(serverCount(QStringLiteral("station = 'hall-C' AND local_id = 1")), 2);
}

TEST_F(CentralTest, RosterPublishedAndPulledBetweenAttemptsKeepingRowsWithResults) {
    LocalFile local;
    // Fill-in mode: 赵六 is on the old roster and verified; 钱七 is not verified yet.
    local.db.execute(
        QStringLiteral("INSERT INTO students (name, idsn) VALUES ('赵六', '110101199001017777')"));
    local.db.execute(
        QStringLiteral("INSERT INTO students (name, idsn) VALUES ('钱七', '110101199001016666')"));
    local.record(QStringLiteral("赵六"), QStringLiteral("110101199001017777"), 1);

    const QDateTime start(QDate(2026, 6, 5), QTime(8, 0)), stop(QDate(2026, 6, 5), QTime(12, 0));
    PgConnection boss = bossConnection();
    EXPECT_EQ(
        central::publishRoster(
            boss,
            {{QStringLiteral("赵六"), QStringLiteral("110101199001017777"), {}, {}, start, stop},
             {QStringLiteral("孙八"), QStringLiteral("110101199001015555"), QStringLiteral("139"),
              QStringLiteral("A区"), start, stop}}),
        1);

    bool attempt = true; // a card is being verified
    CentralSync sync(local.db, settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
                     {.batchSize = 100, .retryMs = 200, .attemptRunning = [&] { return attempt; }});
    int applied = 0;
    QObject::connect(&sync, &CentralSync::rosterApplied, [&](int) { ++applied; });
    sync.start();
    ASSERT_TRUE(spinUntil([&] { return sync.statusText() == QStringLiteral("中心库已同步"); }));
    spinUntil([] { return false; }, 1000);
    EXPECT_EQ(applied, 0) << "the roster must wait for the running attempt";
    EXPECT_EQ(local.db.scalar(QStringLiteral("SELECT count(*) FROM students WHERE name = '钱七'"))
                  .toInt(),
              1);
    attempt = false;
    ASSERT_TRUE(spinUntil([&] { return applied == 1; }));

    auto names = [&] {
        QStringList out;
        Query q(
            local.db,
            QStringLiteral("SELECT name, signres, mobile, signstart FROM students ORDER BY name"));
        while (q.next())
            out << q.text(QStringLiteral("name")) + QLatin1Char(':') +
                       q.text(QStringLiteral("signres")) + QLatin1Char(':') +
                       q.text(QStringLiteral("mobile")) + QLatin1Char(':') +
                       q.dateTime(QStringLiteral("signstart")).toString(QStringLiteral("HH:mm"));
        return out;
    };
    // 赵六 keeps the one row with the result; 钱七 left with the old roster; 孙八 arrived.
    EXPECT_EQ(names(),
              (QStringList{QStringLiteral("孙八::139:08:00"), QStringLiteral("赵六:PASS::")}));

    // A publication reaches the running station by notification.
    EXPECT_EQ(
        central::publishRoster(
            boss, {{QStringLiteral("周九"), QStringLiteral("110101199001014444"), {}, {}, {}, {}}}),
        2);
    ASSERT_TRUE(spinUntil([&] { return applied == 2; }));
    EXPECT_EQ(names(), (QStringList{QStringLiteral("周九:::"), QStringLiteral("赵六:PASS::")}));
    EXPECT_EQ(central::appliedRosterVersion(local.db), 2);
    sync.stop();

    // The hall export: the unverified scope lists the roster's persons without a result.
    const auto unverified = central::fetchHallRows(boss, central::HallScope::Unverified, {});
    ASSERT_EQ(unverified.size(), 1U);
    EXPECT_EQ(unverified[0].name, QStringLiteral("周九"));
}

// quorvant-records as an administrator runs it against the hall; the password from libpq's
// own environment.
TEST_F(CentralTest, ToolInitsPublishesCheckedRostersAndExportsTheHall) {
    QTemporaryDir dir;
    auto run = [&](const QString& role, const QByteArray& password, QStringList args) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), QString::fromLatin1(password));
        p.setProcessEnvironment(env);
        args << QStringLiteral("--url") << cluster->url(role);
        p.start(QStringLiteral(QV_BIN_DIR "/quorvant-records"), args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return std::make_pair(
            p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()));
    };
    const auto init = run(QString::fromLatin1(PgCluster::kAdmin), PgCluster::kAdminPassword,
                          {QStringLiteral("central"), QStringLiteral("init"),
                           QStringLiteral("--station"), QStringLiteral("gate7")});
    EXPECT_EQ(init.first, 0) << init.second.toStdString();
    EXPECT_TRUE(init.second.contains(QStringLiteral("已是最新")));
    EXPECT_TRUE(init.second.contains(QStringLiteral(
        "CREATE ROLE \"gate7\" LOGIN PASSWORD '<站点密码>' IN ROLE quorvant_station;")));

    auto roster = [&](const QByteArray& rows, const QString& name) {
        test::WorkbookSpec spec;
        spec.sheets.push_back(
            {QStringLiteral("S"),
             "<row r=\"1\">" + test::is("A1", QStringLiteral("姓名")) + "</row>" + rows});
        const QString path = dir.filePath(name);
        EXPECT_TRUE(test::writeWorkbook(path, spec));
        return path;
    };
    auto person = [](int n, const QString& name, const QString& id) {
        const QByteArray r = QByteArray::number(n);
        return "<row r=\"" + r + "\">" + test::is(("A" + r).constData(), name) +
               test::is(("B" + r).constData(), id) + "</row>";
    };
    // A faulty roster reaches nobody; a station may not publish one.
    const QString faulty =
        roster(person(2, QStringLiteral("甲"), QStringLiteral("110105194912310021")) +
                   person(4, QStringLiteral("乙"), QStringLiteral("110105194912310021")),
               QStringLiteral("faulty.xlsx"));
    const auto refused = run(QStringLiteral("boss"), kBossPassword,
                             {QStringLiteral("import"), faulty, QStringLiteral("--central")});
    EXPECT_EQ(refused.first, 1);
    EXPECT_TRUE(refused.second.contains(QStringLiteral("行号：3  姓名不能为空")))
        << refused.second.toStdString();
    const QString good =
        roster(person(2, QStringLiteral("甲"), QStringLiteral("110105194912310021")) +
                   person(3, QStringLiteral("乙"), QStringLiteral("110105194912310030")),
               QStringLiteral("good.xlsx"));
    const auto byStation = run(QStringLiteral("station01"), kStationPassword,
                               {QStringLiteral("import"), good, QStringLiteral("--central")});
    EXPECT_EQ(byStation.first, 1);
    EXPECT_TRUE(byStation.second.contains(QStringLiteral("permission denied")));
    {
        PgConnection admin = adminConnection();
        EXPECT_EQ(central::rosterVersion(admin), 0);
    }
    const auto published = run(QStringLiteral("boss"), kBossPassword,
                               {QStringLiteral("import"), good, QStringLiteral("--central")});
    EXPECT_EQ(published.first, 0) << published.second.toStdString();
    EXPECT_TRUE(published.second.contains(QStringLiteral("成功发布到中心库：2 人（名单第 1 版）")));

    // Two stations' results; the export of one station has its rows in the export's layout.
    for (const auto& [role, station] :
         {std::pair{"station01", "hall-A"}, std::pair{"station02", "hall-B"}}) {
        LocalFile local(3);
        central::prepareLocal(local.db);
        PgConnection conn = stationConnection(QString::fromLatin1(role));
        central::pushBatch(conn, QString::fromLatin1(station),
                           central::pendingBatch(local.db, 10, true));
    }
    const QString target = dir.filePath(QStringLiteral("hall.xlsx"));
    const auto exported = run(QStringLiteral("boss"), kBossPassword,
                              {QStringLiteral("export"), target, QStringLiteral("--central"),
                               QStringLiteral("--station"), QStringLiteral("hall-B")});
    EXPECT_EQ(exported.first, 0) << exported.second.toStdString();
    const Worksheet sheet = readFirstWorksheet(target);
    ASSERT_EQ(sheet.lastRow(), 4);
    const QStringList headers = exportHeaders(gridCaptions());
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(sheet.row(1)->cell(c).text, headers[c]);
    EXPECT_EQ(sheet.row(2)->cell(0).text, QStringLiteral("张0"));
    EXPECT_EQ(sheet.row(2)->cell(4).text, QStringLiteral("PASS"));
    EXPECT_EQ(sheet.row(2)->cell(3).text, QStringLiteral("2026-06-05 08:00:01"));
    const auto byStationExport =
        run(QStringLiteral("station01"), kStationPassword,
            {QStringLiteral("export"), target, QStringLiteral("--central")});
    EXPECT_EQ(byStationExport.first, 1);
    EXPECT_TRUE(byStationExport.second.contains(QStringLiteral("permission denied")));
}

TEST(CentralSettingsTest, KeyFileAndSectionCases) {
    QTemporaryDir dir;
    const StationPaths paths{dir.path(), QStringLiteral("quorvant"), dir.path()};
    const QString keyPath = paths.inProgram(QStringLiteral("quorvant.centralkey"));
    struct Case {
        const char* what;
        const char* content; // nullptr: no file
        QFileDevice::Permissions perms;
        const char* password;
        const char* refusal;
    };
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const Case cases[] = {
        {"no file: libpq's own sources", nullptr, owner, "", ""},
        {"owner-only", "s3cret\nignored\n", owner, "s3cret", ""},
        {"readable by the group", "s3cret\n", owner | QFileDevice::ReadGroup, "",
         "可被其他用户读取"},
        {"empty first line", "\n", owner, "", "第一行为空"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(keyPath);
        if (c.content != nullptr) {
            QFile f(keyPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
            f.close();
            f.setPermissions(c.perms);
        }
        QFile ini(paths.settingsFile());
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[CENTRAL]\r\nURL=postgresql://s@hall/quorvant\r\nPHOTOS=0\r\n");
        ini.close();
        IniFile file(paths.settingsFile());
        const CentralSettings s = CentralSettings::load(file, paths, QStringLiteral("machine-1"));
        EXPECT_TRUE(s.enabled());
        EXPECT_FALSE(s.photos);
        EXPECT_EQ(s.station, QStringLiteral("machine-1"));
        EXPECT_EQ(s.key.password, QByteArray(c.password));
        EXPECT_TRUE(s.key.refusal.contains(QString::fromUtf8(c.refusal)));
    }
    IniFile empty(dir.filePath(QStringLiteral("none.ini")));
    EXPECT_FALSE(CentralSettings::load(empty, paths, QStringLiteral("m")).enabled());
}

TEST(CentralSettingsTest, RedactedConninfoLeavesThePasswordOut) {
    const QString shown = redactedConninfo(
        QStringLiteral("postgresql://st07:topsecret@hall/quorvant?sslmode=verify-full"));
    EXPECT_FALSE(shown.contains(QStringLiteral("topsecret")));
    EXPECT_TRUE(shown.contains(QStringLiteral("sslmode=verify-full")));
}

} // namespace
} // namespace qv
