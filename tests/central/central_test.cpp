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
#include "records/manual_review.h"
#include "records/recorder.h"
#include "records/records_database.h"
#include "settings/ini_file.h"
#include "support/pg_cluster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>

namespace qv {
namespace {

using test::PgCluster;

const QByteArray kStationPassword = "station-secret";
const QByteArray kBossPassword = "boss-secret";

// The journal's lines of the hall link while it lives.
class JournalCapture {
public:
    JournalCapture() {
        lines().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& context, const QString& message) {
                if (QByteArray(context.category).startsWith("quorvant.central"))
                    lines() << message;
            });
    }
    ~JournalCapture() { qInstallMessageHandler(previous_); }
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;
    QString text() const { return lines().join(QLatin1Char('\n')); }
    qsizetype count(const QString& part) const {
        qsizetype n = 0;
        for (const QString& line : lines())
            n += line.contains(part) ? 1 : 0;
        return n;
    }

private:
    static QStringList& lines() {
        static QStringList all;
        return all;
    }
    QtMessageHandler previous_ = nullptr;
};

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
    void record(const QString& name, const QString& id, int mode = 0, int verdict = 1) {
        clock.advanceMs(1000);
        StationSettings settings;
        settings.Mode = mode;
        VerificationRecorder recorder(db, clock, settings);
        TIdCardRec card;
        card.Name = name;
        card.ID = id;
        card.Gender = QStringLiteral("男");
        card.RZres = verdict;
        card.RZscore = verdict == 1 ? 0.91f : 0.0f;
        recorder.RecordResult({card, QByteArray("card-bmp"), QByteArray("face\0bmp", 8)});
        last = recorder.lastRecorded.value_or(ResultRowKey{});
    }
    // A refusal and the operator's decision about it.
    void refuseAndReview(const QString& name, const QString& id, const QString& operatorName) {
        record(name, id, 0, 0);
        ManualReviews::prepare(db);
        clock.advanceMs(500);
        ManualReviews(db, clock).record(
            {last, ReviewVerdict::Admitted, QStringLiteral("容貌变化"), {}, operatorName});
    }

    QTemporaryDir dir;
    ManualClock clock{QDateTime(QDate(2026, 6, 5), QTime(8, 0))};
    Database db;
    ResultRowKey last; // the row record() wrote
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
        // station03 stays unbound.
        for (const char* station : {"station01", "station02", "station03", "station04"})
            admin.exec(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE quorvant_station")
                           .arg(QLatin1StringView(station), QLatin1StringView(kStationPassword)));
        central::bindStation(admin, QStringLiteral("station01"), QStringLiteral("hall-A"));
        central::bindStation(admin, QStringLiteral("station02"), QStringLiteral("hall-B"));
        central::bindStation(admin, QStringLiteral("station04"), QStringLiteral("hall-C"));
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
        admin.exec(QStringLiteral("TRUNCATE quorvant.results, quorvant.reviews, quorvant.roster"));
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
         [] { return settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A"), "nope"); },
         "用户名或密码不符"},
        {"a URL whose password holds %",
         [] {
             CentralSettings s = settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A"));
             s.url = QStringLiteral("postgresql://station01:st2pw%off@/quorvant?host=") +
                     cluster->socketDir();
             s.key.password.clear();
             return s;
         },
         "中心库连接失败"},
        {"a password= in key=value text",
         [] {
             CentralSettings s = settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A"));
             s.url = QStringLiteral("host=%1 port=%2 dbname=quorvant user=station01 "
                                    "password=st2pw%off sslmode=bogus")
                         .arg(cluster->socketDir())
                         .arg(cluster->port());
             s.key.password.clear();
             return s;
         },
         "中心库连接失败"},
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
        const JournalCapture journal;
        CentralSync sync(local.db, c.settings(),
                         {.batchSize = 100, .retryMs = 200, .attemptRunning = {}});
        sync.start();
        ASSERT_TRUE(spinUntil([&] { return !sync.lastError().isEmpty(); }));
        EXPECT_TRUE(sync.lastError().contains(QString::fromUtf8(c.errorContains)))
            << sync.lastError().toStdString();
        for (const QString& text : {sync.lastError(), journal.text()})
            for (const char* secret : {kStationPassword.constData(), "st2pw"})
                EXPECT_FALSE(text.contains(QLatin1StringView(secret))) << text.toStdString();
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
                         {.batchSize = 100, .retryMs = 200, .attemptRunning = {}, .report = [] {
                              return StationReport{.version = QStringLiteral("9.9"),
                                                   .liveness = true,
                                                   .threshold = 0.75};
                          }});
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
        // The link keeps the station's state row: settings and, once sent, nothing waiting.
        ASSERT_TRUE(spinUntil([&] {
            return adminConnection()
                       .exec(QStringLiteral("SELECT waiting || version || liveness || threshold "
                                            "FROM quorvant.station_state WHERE station = "
                                            "'hall-A' AND reported_by = 'station01'"))
                       .text(0, 0) == QStringLiteral("09.9true0.75");
        }));
        EXPECT_EQ(statuses.first(), QStringLiteral("中心库离线，待上传 150 条"));
        EXPECT_EQ(statuses.last(), QStringLiteral("中心库已同步"));
        sync.stop();
        adminConnection().exec(QStringLiteral("TRUNCATE quorvant.results, quorvant.reviews"));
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

// The operator's decisions follow their results: each once, across an outage, never before the
// result, only as the login's own station; the hall export shows them beside the results.
TEST_F(CentralTest, DecisionsGoUpOnceAfterTheirResultsAcrossAnOutage) {
    LocalFile local(2);
    local.refuseAndReview(QStringLiteral("柯林"), QStringLiteral("110101199001017777"),
                          QStringLiteral("张三"));
    auto reviews = [] {
        return adminConnection()
            .exec(QStringLiteral("SELECT count(*), count(DISTINCT (station, local_id, signtime)) "
                                 "FROM quorvant.reviews"))
            .text(0, 0);
    };
    CentralSync sync(local.db, settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
                     {.batchSize = 50, .retryMs = 200, .attemptRunning = {}});
    sync.start();
    ASSERT_TRUE(spinUntil([&] { return sync.statusText() == QStringLiteral("中心库已同步"); }))
        << sync.statusText().toStdString();
    EXPECT_EQ(serverCount(), 3);
    EXPECT_EQ(reviews(), QStringLiteral("1"));

    // Offline: a second refusal with its decision waits, the result counted with it.
    cluster->stop();
    ASSERT_TRUE(spinUntil([&] { return !sync.online(); }));
    local.refuseAndReview(QStringLiteral("何佩兰"), QStringLiteral("110101199001016666"),
                          QStringLiteral("李四"));
    sync.resultRecorded();
    ASSERT_TRUE(spinUntil([&] {
        return sync.statusText() == QStringLiteral("中心库离线，待上传 2 条");
    })) << sync.statusText().toStdString();
    ASSERT_TRUE(cluster->start());
    ASSERT_TRUE(spinUntil([&] { return sync.statusText() == QStringLiteral("中心库已同步"); }))
        << sync.statusText().toStdString();
    sync.stop();
    EXPECT_EQ(serverCount(), 4);
    EXPECT_EQ(reviews(), QStringLiteral("2"));
    EXPECT_EQ(central::pendingReviewCount(local.db), 0);

    // A resend changes nothing; another station's name is refused.
    local.db.execute(QStringLiteral("DELETE FROM central_review_sent"));
    const ReviewBatch again = central::pendingReviews(local.db, 10);
    ASSERT_EQ(again.size(), 2u);
    PgConnection station = stationConnection();
    EXPECT_EQ(central::pushReviews(station, QStringLiteral("hall-A"), again), 0);
    EXPECT_THROW(central::pushReviews(station, QStringLiteral("hall-B"), again), CentralError);
    EXPECT_EQ(reviews(), QStringLiteral("2"));

    PgConnection boss = bossConnection();
    const auto hall = central::fetchHallRows(boss, central::HallScope::Failed, {});
    ASSERT_EQ(hall.rows.size(), 2u);
    EXPECT_EQ(hall.rows[0].signres, QStringLiteral("FAIL"));
    EXPECT_EQ(hall.rows[0].reviewVerdict, QStringLiteral("通过"));
    EXPECT_EQ(hall.rows[0].reviewOperator, QStringLiteral("张三"));
    EXPECT_EQ(hall.rows[1].reviewOperator, QStringLiteral("李四"));
    EXPECT_EQ(hall.rows[1].reviewReason, QStringLiteral("容貌变化"));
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
        adminConnection().exec(QStringLiteral("TRUNCATE quorvant.results, quorvant.reviews"));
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
    PgConnection conn = stationConnection(QStringLiteral("station04"));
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
    const auto unverified = central::fetchHallRows(boss, central::HallScope::Unverified, {}).rows;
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
        env.remove(QStringLiteral("PGPASSWORD"));
        const QString passFile = dir.filePath(QStringLiteral("pgpass"));
        QFile f(passFile);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        if (!password.isEmpty())
            f.write("*:*:*:" + role.toUtf8() + ":" + password + "\n");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        env.insert(QStringLiteral("PGPASSFILE"), passFile);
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
    EXPECT_TRUE(init.second.contains(
        QStringLiteral("createuser --pwprompt --role quorvant_station gate7")));
    // Without a password in the password file the tool says where to put it (no terminal).
    const auto noPassword = run(QString::fromLatin1(PgCluster::kAdmin), {},
                                {QStringLiteral("central"), QStringLiteral("bindings")});
    EXPECT_EQ(noPassword.first, 1);
    EXPECT_TRUE(noPassword.second.contains(QStringLiteral("~/.pgpass")))
        << noPassword.second.toStdString();
    // The owner binds logins; a name held by another login is refused.
    const auto bindings = run(QString::fromLatin1(PgCluster::kAdmin), PgCluster::kAdminPassword,
                              {QStringLiteral("central"), QStringLiteral("bindings")});
    EXPECT_EQ(bindings.first, 0) << bindings.second.toStdString();
    EXPECT_TRUE(bindings.second.contains(QStringLiteral("station01\thall-A")));
    const auto taken = run(QString::fromLatin1(PgCluster::kAdmin), PgCluster::kAdminPassword,
                           {QStringLiteral("central"), QStringLiteral("bind"),
                            QStringLiteral("station03"), QStringLiteral("hall-A")});
    EXPECT_EQ(taken.first, 1);
    EXPECT_TRUE(taken.second.contains(QStringLiteral("站名 hall-A 已登记给登录名 station01")))
        << taken.second.toStdString();
    const auto notStation = run(QString::fromLatin1(PgCluster::kAdmin), PgCluster::kAdminPassword,
                                {QStringLiteral("central"), QStringLiteral("bind"),
                                 QStringLiteral("boss"), QStringLiteral("hall-Z")});
    EXPECT_EQ(notStation.first, 1);
    EXPECT_TRUE(notStation.second.contains(QStringLiteral("不属于 quorvant_station")));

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
    ReadLimits wide;
    wide.keptColumns = 24; // the hall's columns after the export's own
    const Worksheet sheet = readFirstWorksheet(target, wide);
    ASSERT_EQ(sheet.lastRow(), 4);
    const QStringList headers = exportHeaders(gridCaptions());
    for (int c = 0; c < headers.size(); ++c)
        EXPECT_EQ(sheet.row(1)->cell(c).text, headers[c]);
    EXPECT_EQ(sheet.row(2)->cell(0).text, QStringLiteral("张0"));
    EXPECT_EQ(sheet.row(2)->cell(4).text, QStringLiteral("PASS"));
    EXPECT_EQ(sheet.row(2)->cell(3).text, QStringLiteral("2026-06-05 08:00:01"));
    // After the export's own columns: station, local ID, times to the millisecond, sender.
    const int origin = static_cast<int>(headers.size());
    EXPECT_EQ(sheet.row(1)->cell(origin).text, QStringLiteral("核验站"));
    EXPECT_EQ(sheet.row(2)->cell(origin).text, QStringLiteral("hall-B"));
    EXPECT_EQ(sheet.row(2)->cell(origin + 1).text, QStringLiteral("1"));
    EXPECT_EQ(sheet.row(2)->cell(origin + 2).text, QStringLiteral("2026-06-05 08:00:01.000"));
    EXPECT_EQ(sheet.row(2)->cell(origin + 3).text.size(), 23);
    EXPECT_EQ(sheet.row(2)->cell(origin + 4).text, QStringLiteral("station02"));
    const auto byStationExport =
        run(QStringLiteral("station01"), kStationPassword,
            {QStringLiteral("export"), target, QStringLiteral("--central")});
    EXPECT_EQ(byStationExport.first, 1);
    EXPECT_TRUE(byStationExport.second.contains(QStringLiteral("permission denied")));
}

TEST_F(CentralTest, EachLoginWritesOnlyAsItsBoundStation) {
    LocalFile local(1);
    central::prepareLocal(local.db);
    const PushBatch batch = central::pendingBatch(local.db, 10, false);
    PgConnection station = stationConnection(); // bound to hall-A
    struct Case {
        const char* what;
        std::function<void()> write;
        const char* refusal;
    };
    const Case cases[] = {
        {"another station's name",
         [&] { central::pushBatch(station, QStringLiteral("hall-B"), batch); },
         "row-level security"},
        {"a forged sender and time of receipt",
         [&] {
             station.exec(QStringLiteral(
                 "INSERT INTO quorvant.results (station, local_id, signtime, signres, pushed_by, "
                 "received_at) VALUES ('hall-A', 99, '2020-01-01', 'PASS', 'station02', "
                 "'2020-01-01')"));
         },
         "permission denied"},
        {"an unbound login",
         [&] {
             PgConnection unbound = stationConnection(QStringLiteral("station03"));
             central::pushBatch(unbound, QStringLiteral("hall-X"), batch);
         },
         "row-level security"},
        {"a temporary table", [&] { station.exec(QStringLiteral("CREATE TEMP TABLE t (x int)")); },
         "permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.write();
            ADD_FAILURE() << "the server should refuse";
        } catch (const CentralError& e) {
            EXPECT_EQ(e.kind(), CentralError::Kind::Refused);
            EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.refusal))) << e.text().toStdString();
        }
    }
    EXPECT_EQ(central::pushBatch(station, QStringLiteral("hall-A"), batch), 1);
    EXPECT_EQ(serverCount(QStringLiteral("station = 'hall-A' AND pushed_by = 'station01'")), 1);
    EXPECT_EQ(serverCount(), 1);
}

// The state rows the hall's page shows: each login keeps only its own station's row, and the
// time and the writer are the server's.
TEST_F(CentralTest, StationStateRowIsWrittenOnlyByItsOwnLogin) {
    adminConnection().exec(QStringLiteral("TRUNCATE quorvant.station_state"));
    PgConnection stationA = stationConnection(); // hall-A
    PgConnection stationB = stationConnection(QStringLiteral("station02"));
    const StationReport a{
        .version = QStringLiteral("1.0"), .liveness = true, .threshold = 0.82, .waiting = 3};
    central::reportState(stationA, QStringLiteral("hall-A"), a);
    central::reportState(stationA, QStringLiteral("hall-A"), a); // again: an update
    central::reportState(stationB, QStringLiteral("hall-B"), StationReport{{}, false, 0, 7});
    struct Case {
        const char* what;
        const char* sql; // run as station01
        const char* refusal;
    };
    const Case cases[] = {
        {"another station's row through the link's own statement", nullptr, "row-level security"},
        {"a row for another station",
         "INSERT INTO quorvant.station_state (station, waiting) VALUES ('hall-C', 1)",
         "row-level security"},
        {"its own row renamed",
         "UPDATE quorvant.station_state SET station = 'hall-B' WHERE station = 'hall-A'",
         "permission denied"},
        {"a forged time", "UPDATE quorvant.station_state SET last_seen = now() + interval '1 day'",
         "permission denied"},
        {"a forged writer", "UPDATE quorvant.station_state SET reported_by = 'station02'",
         "permission denied"},
        {"a deletion", "DELETE FROM quorvant.station_state", "permission denied"},
        {"reading the rows", "SELECT waiting FROM quorvant.station_state", "permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            if (c.sql == nullptr)
                central::reportState(stationA, QStringLiteral("hall-B"), StationReport{});
            else
                stationA.exec(QString::fromLatin1(c.sql));
            ADD_FAILURE() << "the server should refuse";
        } catch (const CentralError& e) {
            EXPECT_EQ(e.kind(), CentralError::Kind::Refused);
            EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.refusal))) << e.text().toStdString();
        }
    }
    // An update naming another station's row finds none.
    EXPECT_EQ(stationA
                  .exec(QStringLiteral(
                      "UPDATE quorvant.station_state SET waiting = 0 WHERE station = 'hall-B'"))
                  .affected(),
              0);
    const PgResult rows = bossConnection().exec(
        QStringLiteral("SELECT station, waiting, version, liveness, reported_by, "
                       "abs(extract(epoch FROM now() - last_seen)) < 60 FROM "
                       "quorvant.station_state ORDER BY station"));
    ASSERT_EQ(rows.rows(), 2);
    const QStringList want[] = {{"hall-A", "3", "1.0", "t", "station01", "t"},
                                {"hall-B", "7", "", "f", "station02", "t"}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(rows.text(r, c).isNull() ? QString() : rows.text(r, c), want[r][c])
                << r << "," << c;
}

// A listener hears each newly stored result once, by its key; a resend is silent.
TEST_F(CentralTest, StoredResultsAreAnnouncedByKey) {
    PgConnection boss = bossConnection();
    boss.exec(QStringLiteral("LISTEN ") + QLatin1StringView(central::kResultsChannel));
    LocalFile local(2);
    central::prepareLocal(local.db);
    const PushBatch batch = central::pendingBatch(local.db, 10, false);
    PgConnection station = stationConnection();
    central::pushBatch(station, QStringLiteral("hall-A"), batch);
    central::pushBatch(station, QStringLiteral("hall-A"), batch);
    QStringList heard;
    QElapsedTimer t;
    t.start();
    while (heard.size() < 2 && t.elapsed() < 5000)
        for (const PgNotification& n : boss.waitForNotifications(200))
            heard << n.payload;
    for (const PgNotification& n : boss.waitForNotifications(300)) // nothing more
        heard << n.payload;
    ASSERT_EQ(heard.size(), 2) << heard.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(heard[0].toStdString(), R"(["hall-A", 1, "2026-06-05 08:00:01.000"])");
}

// The link refuses to send under a login bound to no station or to another name: said once in
// the journal and on the status line, and asked again only after a while.
TEST_F(CentralTest, UnboundOrMisboundLoginIsReportedOnceAndSendsNothing) {
    struct Case {
        const char* login;
        const char* station;
        const char* reason;
    };
    const Case cases[] = {
        {"station03", "hall-X", "中心库未给登录名 station03 登记站名"},
        {"station01", "hall-B", "登记的站名是 hall-A，与本站设置的站名 hall-B 不符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        LocalFile local(2);
        const JournalCapture journal;
        CentralSync sync(
            local.db, settingsFor(QString::fromLatin1(c.login), QString::fromLatin1(c.station)),
            {.batchSize = 100, .retryMs = 100, .refusedRetryMs = 300, .attemptRunning = {}});
        sync.start();
        ASSERT_TRUE(spinUntil([&] { return !sync.lastError().isEmpty(); }));
        spinUntil([] { return false; }, 1500); // several rounds of asking again
        EXPECT_TRUE(sync.lastError().contains(QString::fromUtf8(c.reason)))
            << sync.lastError().toStdString();
        EXPECT_EQ(sync.statusText(), QStringLiteral("中心库拒收，待上传 2 条"));
        EXPECT_EQ(journal.count(QString::fromUtf8(c.reason)), 1) << journal.text().toStdString();
        sync.stop();
    }
    EXPECT_EQ(serverCount(), 0);
}

// A batch the server refuses while it answers: reported once, the connection kept, not sent
// again every few seconds; only an unreachable server reads "offline".
TEST_F(CentralTest, RefusedBatchIsReportedOnceAndNotResentInALoop) {
    PgConnection admin = adminConnection();
    admin.execScript(QStringLiteral(
        "CREATE SEQUENCE IF NOT EXISTS quorvant.attempts;"
        "CREATE OR REPLACE FUNCTION quorvant.count_attempt() RETURNS trigger LANGUAGE plpgsql "
        "SECURITY DEFINER AS $$ BEGIN PERFORM nextval('quorvant.attempts'); RETURN NEW; END $$;"
        "CREATE TRIGGER count_attempt BEFORE INSERT ON quorvant.results FOR EACH ROW EXECUTE "
        "FUNCTION quorvant.count_attempt();"
        "ALTER TABLE quorvant.results ADD CONSTRAINT no_bad_names CHECK (name <> '坏人') "
        "NOT VALID;"));
    LocalFile local;
    local.record(QStringLiteral("坏人"), QStringLiteral("110101199001011111"));
    const JournalCapture journal;
    CentralSync sync(
        local.db, settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
        {.batchSize = 100, .retryMs = 100, .refusedRetryMs = 60000, .attemptRunning = {}});
    sync.start();
    ASSERT_TRUE(spinUntil([&] { return !sync.lastError().isEmpty(); }));
    const auto backends = [&] {
        return admin
            .exec(QStringLiteral("SELECT count(*), min(pid) FROM pg_stat_activity WHERE "
                                 "usename = 'station01'"))
            .text(0, 0);
    };
    const QString before = backends();
    spinUntil([] { return false; }, 2000);
    EXPECT_EQ(sync.statusText(), QStringLiteral("中心库拒收，待上传 1 条"));
    EXPECT_TRUE(sync.lastError().contains(QStringLiteral("no_bad_names")))
        << sync.lastError().toStdString();
    EXPECT_EQ(journal.count(QStringLiteral("no_bad_names")), 1) << journal.text().toStdString();
    EXPECT_EQ(admin.exec(QStringLiteral("SELECT last_value FROM quorvant.attempts")).integer(0, 0),
              1);
    EXPECT_EQ(backends(), before) << "the connection is kept";
    EXPECT_EQ(before, QStringLiteral("1"));
    sync.stop();
    admin.execScript(QStringLiteral("ALTER TABLE quorvant.results DROP CONSTRAINT no_bad_names;"
                                    "DROP TRIGGER count_attempt ON quorvant.results;"));
}

// The longest the test's event loop went unserved while fn's condition was awaited.
qint64 longestStall(const std::function<bool()>& done, int ms = 60000) {
    QElapsedTimer total, gap;
    total.start();
    gap.start();
    qint64 longest = 0;
    while (!done() && total.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        longest = std::max(longest, gap.restart());
    }
    return longest;
}

TEST_F(CentralTest, HostileRosterIsRefusedWholeAndNothingApplied) {
    struct Case {
        const char* what;
        const char* sql; // fills quorvant.roster
        const char* reason;
    };
    const char* const person = "'110101199001011234'";
    const QString one = QStringLiteral("INSERT INTO quorvant.roster (position, name, idsn, mobile, "
                                       "signstart, signstop, remark) VALUES (1, '甲', %1, NULL, "
                                       "NULL, NULL, NULL), ")
                            .arg(QLatin1StringView(person));
    const Case cases[] = {
        {"a million rows",
         "INSERT INTO quorvant.roster (position, name, idsn) SELECT g, '张三', "
         "'110101199001011234' FROM generate_series(1, 1000000) g",
         "超过中心库名单的上限 100000 人"},
        {"a 5,000,000-character name",
         "(2, repeat('名', 5000000), '110101199001011235', NULL, "
         "NULL, NULL, NULL)",
         "行号：3  姓名超过 11 个字符"},
        {"a control character", "(2, E'张\\x01三', '110101199001011235', NULL, NULL, NULL, NULL)",
         "控制字符"},
        {"a right-to-left override",
         "(2, E'张\\u202E三', '110101199001011235', NULL, NULL, NULL, NULL)", "文字方向符"},
        {"an ID too long", "(2, '乙', 'not-an-id-number-at-all', NULL, NULL, NULL, NULL)",
         "身份证号超过 21"},
        {"a 100,000-digit telephone",
         "(2, '乙', '110101199001011235', repeat('1', 100000), NULL, NULL, NULL)", "电话超过 20"},
        {"an end before the start",
         "(2, '乙', '110101199001011235', NULL, '2026-06-05 12:00', '2026-06-05 08:00', NULL)",
         "截止时间早于开启时间"},
        {"year 294276", "(2, '乙', '110101199001011235', NULL, NULL, '294276-01-01 00:00', NULL)",
         "核验截止时间有误"},
        {"4713 BC", "(2, '乙', '110101199001011235', NULL, '4713-01-01 00:00 BC', NULL, NULL)",
         "核验开启时间有误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PgConnection admin = adminConnection();
        admin.exec(QStringLiteral("TRUNCATE quorvant.roster"));
        const QString sql = QString::fromUtf8(c.sql);
        admin.exec(sql.startsWith(QLatin1Char('(')) ? one + sql : sql);
        admin.exec(QStringLiteral("UPDATE quorvant.roster_version SET version = version + 1"));
        LocalFile local;
        local.db.execute(QStringLiteral(
            "INSERT INTO students (name, idsn) VALUES ('旧', '110101199001019999')"));
        const JournalCapture journal;
        CentralSync sync(local.db,
                         settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
                         {.batchSize = 100, .retryMs = 200, .attemptRunning = {}});
        int applied = 0;
        QObject::connect(&sync, &CentralSync::rosterApplied, [&](int) { ++applied; });
        sync.start();
        const qint64 stall = longestStall([&] { return !sync.lastError().isEmpty(); });
        std::printf("[ roster ] %s: the GUI thread's longest stall %lld ms\n", c.what,
                    static_cast<long long>(stall));
        EXPECT_TRUE(sync.lastError().contains(QString::fromUtf8(c.reason)))
            << sync.lastError().toStdString();
        EXPECT_EQ(journal.count(QString::fromUtf8(c.reason)), 1);
        EXPECT_EQ(applied, 0);
        EXPECT_EQ(
            local.db.scalar(QStringLiteral("SELECT group_concat(name) FROM students")).toString(),
            QStringLiteral("旧"));
        EXPECT_EQ(central::appliedRosterVersion(local.db), 0);
        sync.stop();
    }
}

// A roster at the bound goes in on a worker: the GUI thread keeps serving its events.
TEST_F(CentralTest, RosterAtTheBoundIsAppliedOffTheGuiThread) {
    PgConnection admin = adminConnection();
    admin.exec(QStringLiteral("TRUNCATE quorvant.roster"));
    admin.exec(
        QStringLiteral(
            "INSERT INTO quorvant.roster (position, name, idsn, mobile) SELECT g, '张' || g, "
            "lpad(g::text, 18, '0'), '139' FROM generate_series(1, %1) g")
            .arg(central::kMaxRosterRows));
    admin.exec(QStringLiteral("UPDATE quorvant.roster_version SET version = 7"));
    LocalFile local;
    CentralSync sync(local.db, settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
                     {.batchSize = 100, .retryMs = 200, .attemptRunning = {}});
    int added = -1;
    QObject::connect(&sync, &CentralSync::rosterApplied, [&](int n) { added = n; });
    QElapsedTimer took;
    took.start();
    sync.start();
    const qint64 stall = longestStall([&] { return added >= 0; }, 120000);
    std::printf("[ roster ] %d rows applied in %lld ms; the GUI thread's longest stall %lld ms\n",
                central::kMaxRosterRows, static_cast<long long>(took.elapsed()),
                static_cast<long long>(stall));
    EXPECT_EQ(added, central::kMaxRosterRows);
    EXPECT_EQ(central::appliedRosterVersion(local.db), 7);
    EXPECT_EQ(local.db.scalar(QStringLiteral("SELECT count(*) FROM students")).toInt(),
              central::kMaxRosterRows);
    sync.stop();
}

// A locked results table, then a server that stops answering: the line says so after the
// time-out, and the station still shuts down within 5 s.
TEST_F(CentralTest, StalledServerShowsItsOwnTextAndShutdownStaysShort) {
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "server process stopped" : "results locked");
        LocalFile local(1);
        auto sync = std::make_unique<CentralSync>(
            local.db, settingsFor(QStringLiteral("station01"), QStringLiteral("hall-A")),
            CentralSync::Options{.batchSize = 100,
                                 .retryMs = 200,
                                 .statementTimeoutMs = 1500,
                                 .lockTimeoutMs = 1000,
                                 .attemptRunning = {}});
        sync->start();
        ASSERT_TRUE(
            spinUntil([&] { return sync->statusText() == QStringLiteral("中心库已同步"); }));
        PgConnection locker = adminConnection();
        qint64 pid = 0;
        if (frozen) {
            pid = locker
                      .exec(QStringLiteral(
                          "SELECT pid FROM pg_stat_activity WHERE usename = 'station01'"))
                      .integer(0, 0);
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        } else {
            locker.exec(QStringLiteral("BEGIN"));
            locker.exec(QStringLiteral("LOCK TABLE quorvant.results IN ACCESS EXCLUSIVE MODE"));
        }
        local.record(QStringLiteral("李四"), QStringLiteral("110101199001019999"));
        sync->resultRecorded();
        ASSERT_TRUE(spinUntil(
            [&] { return sync->statusText() == QStringLiteral("中心库无响应，待上传 1 条"); },
            20000))
            << sync->statusText().toStdString();
        EXPECT_FALSE(sync->lastError().isEmpty());
        QElapsedTimer shutdown;
        shutdown.start();
        sync.reset();
        std::printf("[ stall ] shutdown took %lld ms\n",
                    static_cast<long long>(shutdown.elapsed()));
        EXPECT_LT(shutdown.elapsed(), 5000);
        if (frozen) {
            ::kill(static_cast<pid_t>(pid), SIGCONT);
            adminConnection().exec(QStringLiteral("SELECT pg_terminate_backend($1)"), {pid});
        }
    }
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
        const CentralSettings s = CentralSettings::load(file, paths);
        EXPECT_TRUE(s.enabled());
        EXPECT_FALSE(s.photos);
        // No default name: clones of one image would share it.
        EXPECT_TRUE(s.station.isEmpty());
        CentralSettings keyed = s;
        keyed.key = {};
        EXPECT_TRUE(keyed.refusal().contains(QStringLiteral("STATION")));
        EXPECT_EQ(s.key.password, QByteArray(c.password));
        EXPECT_TRUE(s.key.refusal.contains(QString::fromUtf8(c.refusal)));
    }
    IniFile empty(dir.filePath(QStringLiteral("none.ini")));
    EXPECT_FALSE(CentralSettings::load(empty, paths).enabled());
}

TEST(CentralSettingsTest, RedactedConninfoLeavesThePasswordOut) {
    const QString shown = redactedConninfo(
        QStringLiteral("postgresql://st07:topsecret@hall/quorvant?sslmode=verify-full"));
    EXPECT_FALSE(shown.contains(QStringLiteral("topsecret")));
    EXPECT_TRUE(shown.contains(QStringLiteral("sslmode=verify-full")));
    struct Case {
        const char* url;
        const char* message;
        const char* secret;
    };
    const Case cases[] = {
        {"postgresql://st2:st2pw%off@hall/q", "invalid percent-encoded token: \"st2pw%off\"",
         "st2pw"},
        {"postgresql://st2:a%40b@hall/q", "something about a@b here", "a@b"},
        {"host=hall password='x y' user=st2", "bad: password='x y' user", "x y"},
        {"postgresql://st2@hall/q?password=qq12&sslmode=x", "invalid sslmode: password=qq12&x",
         "qq12"},
    };
    for (const Case& c : cases) {
        const QString cleaned =
            withoutSecrets(QString::fromUtf8(c.message), QString::fromUtf8(c.url));
        EXPECT_FALSE(cleaned.contains(QString::fromUtf8(c.secret))) << cleaned.toStdString();
    }
}

} // namespace
} // namespace qv
