/*
 * Drives RecordsDatabase through start-up and maintenance against real files: creating the
 * encrypted file on first start, leaving it alone on later starts, refusing files it cannot use,
 * clearing results, repairing a damaged file and choosing the key. Each test builds a
 * RecordsDatabase from the fixture's prompter, clock and paths, or gets one from startRecords. It
 * then calls OpenRecordsDatabase or a maintenance method and checks both the boxes the prompter
 * recorded and the bytes on disk through fileHash. Replies to boxes are queued with answerNext
 * before the call that asks.
 */
#include "core/device_files.h"
#include "records_fixture.h"

#include <QProcess>
#include <QStandardPaths>
#include <sqlite3.h>

namespace qv::test {
namespace {

using MaintenanceTest = RecordsFixture;

// Lists table names from sqlite_master, leaving out SQLite's own sqlite_ tables, sorted by name so
// the comparison does not depend on the order of creation.
QStringList userTables(Database& db) {
    Query q(db, QStringLiteral("select name from sqlite_master where type='table' and name not "
                               "like 'sqlite_%' order by name"));
    QStringList out;
    while (q.next())
        out << q.text(QStringLiteral("name"));
    return out;
}

TEST_F(MaintenanceTest, FirstStartCreatesTheEncryptedFileWithItsFirstRows) {
    // Only the file named kEngineFiles[1] exists, at 1234 bytes, so its libs row must record that
    // size while the other two record 0.
    writeFile(dir.filePath(QString::fromUtf8(kEngineFiles[1])), QByteArray(1234, 'x'));
    // Left by a creation that was interrupted.
    writeFile(dataFile() + QStringLiteral(".new"), "half");

    auto records = makeRecords();
    EXPECT_TRUE(records->OpenRecordsDatabase());
    // A rebuild shows exactly one information box; caption, text and icon are all fixed.
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].text, QStringLiteral("数据文件已重建！"));
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("提示信息"));
    EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Information);

    Database& db = records->connection();
    // The new file holds four tables. students starts empty, users gets a single row for the
    // machine name with cmpcnt 0, and libs gets three rows, one for each of the first three
    // kEngineFiles names.
    EXPECT_EQ(userTables(db), QStringList({"libs", "manual_review", "students", "users"}));
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from students")).toInt(), 0);
    {
        Query users(db, QStringLiteral("select * from users"));
        ASSERT_TRUE(users.next());
        EXPECT_EQ(users.text(QStringLiteral("username")), kTestMachine);
        EXPECT_EQ(users.value(QStringLiteral("cmpcnt")).toLongLong(), 0);
        EXPECT_FALSE(users.next());
    }
    Query libs(db, QStringLiteral("select * from libs order by ID"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(libs.next());
        EXPECT_EQ(libs.text(QStringLiteral("FileName")), QString::fromUtf8(kEngineFiles[i]));
        EXPECT_EQ(libs.text(QStringLiteral("FileType")), QStringLiteral("rzsdk"));
        EXPECT_EQ(libs.text(QStringLiteral("Version")), QStringLiteral("v2.0"));
        EXPECT_EQ(libs.integer(QStringLiteral("FileSize")), i == 1 ? 1234 : 0);
        // InstallDate is taken from the fixture clock, which is what makes an exact comparison
        // possible.
        EXPECT_EQ(libs.dateTime(QStringLiteral("InstallDate")), clock.now());
    }
    EXPECT_FALSE(libs.next());
    records.reset();

    // Once the connection is closed, the leftover .new file must be gone, and the data file must
    // not begin with SQLite's plain header, which shows that its pages are encrypted.
    EXPECT_FALSE(QFile::exists(dataFile() + QStringLiteral(".new")));
    QFile f(dataFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.read(16).startsWith("SQLite format 3"));
    f.close();

    // The stock command-line tool opens it with the key.
    const QString cli = QStandardPaths::findExecutable(QStringLiteral("sqlcipher"));
    // Without the command-line tool the test ends as skipped; every check above has already run.
    if (cli.isEmpty())
        GTEST_SKIP() << "sqlcipher command-line tool not installed";
    QProcess p;
    p.start(cli, {dataFile()});
    p.write("PRAGMA key = 'dbkey-zorvu';\nselect count(*) from libs;\n");
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(10000));
    // The output must end in 3, the number of libs rows, which shows that the key opens the file
    // outside the station.
    EXPECT_TRUE(p.readAllStandardOutput().trimmed().endsWith("3"));
}

TEST_F(MaintenanceTest, SecondStartChangesNothing) {
    startRecords().reset();
    // The hash and folder listing taken after the first start are compared after a second start,
    // so that start must write nothing and leave no new file behind.
    const QByteArray before = fileHash(dataFile());
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);

    auto records = makeRecords();
    EXPECT_TRUE(records->OpenRecordsDatabase());
    EXPECT_TRUE(prompter.shown.isEmpty());
    EXPECT_EQ(records->connection().scalar(QStringLiteral("select count(*) from users")).toInt(),
              1);
    records.reset();
    EXPECT_EQ(fileHash(dataFile()), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), files);
}

// Files that must never be taken for the records file, nor changed by trying.
TEST_F(MaintenanceTest, ForeignFilesAreRefusedAndLeftAsTheyWere) {
    // Each case puts a file at the records path that is not the station's own: encrypted with
    // another key, plain SQLite, text, or empty.
    const struct {
        const char* what;
        std::function<void(const QString&)> make;
    } cases[] = {
        {"other key",
         [](const QString& path) {
             Database other;
             other.open(path, "another-key", Database::OpenMode::CreateNew);
             // Runs one of the station's own schema statements, so the file is a working database
             // whose only problem is its key.
             other.execute(RecordsDatabase::schemaStatements().at(1));
         }},
        {"unencrypted database",
         [](const QString& path) {
             sqlite3* plain = nullptr;
             sqlite3_open(QFile::encodeName(path).constData(), &plain);
             sqlite3_exec(plain, "create table users(ID integer)", nullptr, nullptr, nullptr);
             sqlite3_close(plain);
         }},
        {"text file", [](const QString& path) { writeFile(path, "name,idsn\n张三,1\n"); }},
        {"empty file", [](const QString& path) { writeFile(path, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const StationPaths where{folder.path(), QStringLiteral("quorvant"), folder.path()};
        const QString path = folder.filePath(QStringLiteral("ficdata.dat"));
        c.make(path);
        const QByteArray before = fileHash(path);
        // The later unchanged-hash check only means something if a hash was actually taken here.
        ASSERT_FALSE(before.isEmpty());
        const QStringList files = QDir(folder.path()).entryList(QDir::Files);
        // The fixture's prompter is shared by all cases, so it is cleared to count only this
        // case's boxes.
        prompter.clear();

        RecordsDatabase records(prompter, clock, where, DatabaseKey::builtIn(), kTestMachine);
        EXPECT_FALSE(records.OpenRecordsDatabase());
        ASSERT_EQ(prompter.shown.size(), 1);
        EXPECT_EQ(prompter.shown[0].text, QStringLiteral("数据库异常,系统无法启动！"));
        EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误信息"));
        EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Error);
        // A refused file leaves the connection closed, the bytes as they were and the folder's
        // file list unchanged.
        EXPECT_FALSE(records.connection().isOpen());
        EXPECT_EQ(fileHash(path), before);
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), files);
    }
}

TEST_F(MaintenanceTest, UnusableWorkingFolderEndsTheProgram) {
    // A folder that cannot take a file (root may write anywhere, so it does not exist at all).
    const StationPaths where{dir.path(), QStringLiteral("quorvant"),
                             dir.filePath(QStringLiteral("missing/folder"))};
    // Two boxes follow, in order: a creation error whose text continues past its fixed prefix with
    // the underlying error, then the general start-up failure box.
    RecordsDatabase records(prompter, clock, where, DatabaseKey::builtIn(), kTestMachine);
    EXPECT_FALSE(records.OpenRecordsDatabase());
    ASSERT_EQ(prompter.shown.size(), 2);
    EXPECT_TRUE(prompter.shown[0].text.startsWith(QStringLiteral("创建数据库出错 = ")));
    EXPECT_GT(prompter.shown[0].text.size(), QStringLiteral("创建数据库出错 = ").size());
    EXPECT_EQ(prompter.shown[1].text, QStringLiteral("数据库异常,系统无法启动！"));
}

TEST_F(MaintenanceTest, ClearAskesFirstAndKeepsUsersAndLibs) {
    auto records = startRecords();
    Database& db = records->connection();
    for (int i = 0; i < 3; ++i)
        db.append(QStringLiteral("students"),
                  {{QStringLiteral("name"), QStringLiteral("n%1").arg(i)},
                   {QStringLiteral("photo"), QByteArray(400000, char('a' + i))}});
    // Counts the calls of the callback handed to clearAllRecords.
    int relisted = 0;
    auto relist = [&] { ++relisted; };
    const QString confirmText = QStringLiteral("  谨慎操作！ 确定删除全部核验结果数据吗? ");

    // No: nothing changes, not even the file.
    records->connection().close();
    // The hash is taken with the connection closed and the connection is reopened afterwards;
    // answering No must leave those exact bytes.
    const QByteArray before = fileHash(dataFile());
    records->connection().open(dataFile(), DatabaseKey::builtIn().bytes());
    // answerNext queues the reply for the next box, so it is set before the call that asks.
    prompter.answerNext(PromptButton::No);
    EXPECT_FALSE(records->clearAllRecords(relist));
    ASSERT_EQ(prompter.shown.size(), 1);
    const PromptRequest& ask = prompter.shown[0];
    EXPECT_EQ(ask.text, confirmText);
    EXPECT_EQ(ask.caption, QStringLiteral("重要提示"));
    EXPECT_EQ(ask.icon, PromptIcon::Warning);
    EXPECT_EQ(ask.buttons, PromptButton::Yes | PromptButton::No);
    EXPECT_EQ(ask.defaultButton, PromptButton::No);
    EXPECT_EQ(relisted, 0);
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from students")).toInt(), 3);
    records->connection().close();
    EXPECT_EQ(fileHash(dataFile()), before);
    records->connection().open(dataFile(), DatabaseKey::builtIn().bytes());

    // Yes: every students row goes, the file shrinks, the listing is shown twice.
    const qint64 sizeBefore = QFileInfo(dataFile()).size();
    prompter.clear();
    prompter.answerNext(PromptButton::Yes);
    EXPECT_TRUE(records->clearAllRecords(relist));
    EXPECT_EQ(prompter.texts(), QStringList({confirmText, QStringLiteral("核验数据已全部删除！")}));
    EXPECT_EQ(relisted, 2);
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from students")).toInt(), 0);
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from users")).toInt(), 1);
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from libs")).toInt(), 3);
    // About 1.2 MB of photos are deleted, and the file must end under a quarter of its earlier
    // size, so the freed space has to be given back to the file system, not just marked free
    // inside the file.
    EXPECT_LT(QFileInfo(dataFile()).size(), sizeBefore / 4);
}

// A delete that fails is reported like any database fault and the station goes on; a damaged
// file still gets its repair, a locked one is left as it was.
TEST_F(MaintenanceTest, ClearThatCannotDeleteIsReportedAndTheStationGoesOn) {
    // In the locked case a second connection holds an open Transaction on the file. In the damaged
    // case three 1024-byte blocks in the middle of the file are overwritten with 0x5a.
    const struct {
        const char* what;
        bool damaged;
    } cases[] = {{"file locked by another process", false}, {"damaged file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The data file and any .damaged copy from the previous case are removed, so each case
        // starts fresh and the .damaged check proves this case's own repair.
        QFile::remove(dataFile());
        QFile::remove(dataFile() + QStringLiteral(".damaged"));
        auto records = startRecords();
        Database& db = records->connection();
        {
            Transaction t(db);
            // 300 rows with 1500-byte photos, committed together, make the file span many blocks,
            // so overwriting its middle damages stored data.
            for (int i = 0; i < 300; ++i)
                db.append(QStringLiteral("students"),
                          {{QStringLiteral("name"), QString::number(i)},
                           {QStringLiteral("photo"), QByteArray(1500, char(i))}});
            t.commit();
        }
        Database other;
        std::unique_ptr<Transaction> lock;
        if (c.damaged) {
            db.close();
            QFile f(dataFile());
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            // The offset is the middle of the file rounded down to a 1024-byte boundary; a
            // 500000-byte file has 488 whole blocks, so writing starts at 244 × 1024 = 249856.
            f.seek((f.size() / 1024 / 2) * 1024);
            f.write(QByteArray(3 * 1024, '\x5a'));
            f.close();
            db.open(dataFile(), DatabaseKey::builtIn().bytes());
        } else {
            other.open(dataFile(), DatabaseKey::builtIn().bytes());
            // The test relies on the Transaction left open on the second connection to keep the
            // delete from going through.
            lock = std::make_unique<Transaction>(other);
        }
        int relists = 0;
        prompter.answerNext(PromptButton::Yes);
        bool deleted = true;
        // Failure must come back as false plus an error box, never as an exception.
        EXPECT_NO_THROW(deleted = records->clearAllRecords([&] { ++relists; }));
        EXPECT_FALSE(deleted);
        // The box after the confirmation is the error, captioned with the fixed error caption; the
        // success message must not appear.
        ASSERT_GE(prompter.shown.size(), 2);
        EXPECT_EQ(prompter.shown[1].caption, QStringLiteral("错误"));
        EXPECT_FALSE(prompter.shown[1].text.isEmpty());
        EXPECT_FALSE(prompter.texts().contains(QStringLiteral("核验数据已全部删除！")));
        lock.reset();
        other.close();
        ASSERT_TRUE(db.isOpen());
        // The damaged file goes through repair, which leaves a .damaged copy, passes the integrity
        // check and refreshes the listing once. The locked file keeps all 300 rows and is never
        // refreshed.
        if (c.damaged) {
            EXPECT_TRUE(QFile::exists(dataFile() + QStringLiteral(".damaged"))) << "the repair ran";
            EXPECT_EQ(db.integrityCheck(), QStringLiteral("ok"));
            EXPECT_EQ(relists, 1);
        } else {
            EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from students")).toInt(), 300);
            EXPECT_EQ(relists, 0);
        }
        records.reset();
        prompter.clear();
    }
}

TEST_F(MaintenanceTest, RepairRebuildsADamagedFileFromItsReadableRows) {
    auto records = startRecords();
    Database& db = records->connection();
    const int rows = 300;
    auto photo = [](int i) { return QByteArray(1500, char(i)); };
    {
        Transaction t(db);
        for (int i = 0; i < rows; ++i)
            db.append(QStringLiteral("students"), {{QStringLiteral("name"), QString::number(i)},
                                                   {QStringLiteral("photo"), photo(i)}});
        t.commit();
    }
    db.close();
    {
        // Scramble a run of pages in the middle of the file.
        QFile f(dataFile());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // pages counts whole 1024-byte blocks; the write starts at the middle one and replaces
        // three blocks.
        const qint64 pages = f.size() / 1024;
        f.seek((pages / 2) * 1024);
        QByteArray noise(3 * 1024, '\0');
        // Each byte is (i*131)^0x5a cut to a char: i=0 gives 0x5a and i=1 gives 0x83^0x5a = 0xd9,
        // so neighbouring bytes differ.
        for (int i = 0; i < noise.size(); ++i)
            noise[i] = char((i * 131) ^ 0x5a);
        f.write(noise);
    }
    // records->connection() is the same Database that db refers to, so the integrity check below
    // runs on the scrambled file.
    records->connection().open(dataFile(), DatabaseKey::builtIn().bytes());
    EXPECT_NE(db.integrityCheck(), QStringLiteral("ok"));

    // Repair must succeed without any box, keep a .damaged copy and reopen a file that passes the
    // integrity check, with users and libs intact.
    EXPECT_TRUE(records->RepairAndCompactDatabase(dataFile()));
    EXPECT_TRUE(prompter.shown.isEmpty()) << prompter.texts().join(u'\n').toStdString();
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(db.integrityCheck(), QStringLiteral("ok"));
    EXPECT_TRUE(QFile::exists(dataFile() + QStringLiteral(".damaged")));
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from users")).toInt(), 1);
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from libs")).toInt(), 3);
    Query q(db, QStringLiteral("select name, photo from students"));
    int kept = 0;
    while (q.next()) {
        ++kept;
        const int i = q.text(QStringLiteral("name")).toInt();
        EXPECT_EQ(q.bytes(QStringLiteral("photo")), photo(i)) << i;
    }
    // Every surviving row must carry its own photo, matched by its name. More than 270 of the 300
    // must survive, but not all of them, since three blocks were lost.
    EXPECT_GT(kept, rows * 9 / 10);
    EXPECT_LT(kept, rows);
}

TEST_F(MaintenanceTest, FailedRepairStillCompactsAndReopensWithTheFileUntouched) {
    auto records = startRecords();
    Database& db = records->connection();
    for (int i = 0; i < 100; ++i)
        db.append(QStringLiteral("students"), {{QStringLiteral("photo"), QByteArray(1500, 'p')}});
    db.close();
    {
        QFile f(dataFile());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek((f.size() / 1024 / 2) * 1024);
        f.write(QByteArray(2048, '\x5a'));
    }
    // Something in the way of the rebuilt file.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("ficdata.dat.rebuild/x")));
    // The hash is taken after the damage, so a failed repair must leave even the damaged bytes in
    // place.
    const QByteArray before = fileHash(dataFile());

    // Each step reports its own box, repair first and then compaction, and the connection is still
    // reopened after both have failed.
    EXPECT_FALSE(records->RepairAndCompactDatabase(dataFile()));
    ASSERT_EQ(prompter.shown.size(), 2);
    EXPECT_TRUE(prompter.shown[0].text.startsWith(QStringLiteral("修复数据库出错 = ")));
    EXPECT_TRUE(prompter.shown[1].text.startsWith(QStringLiteral("压缩数据库出错 = ")));
    EXPECT_TRUE(db.isOpen());
    db.close();
    EXPECT_EQ(fileHash(dataFile()), before);
}

TEST_F(MaintenanceTest, KeyComesFromEnvironmentOrPrivateKeyFile) {
    const QString keyFile = dir.filePath(QStringLiteral("quorvant.dbkey"));
    // Key sources, in rising priority: the built-in key when nothing else exists, then an
    // owner-only key file with its trailing newline dropped, then the environment variable, which
    // wins even while the file is present.
    EXPECT_EQ(DatabaseKey::resolve(paths()).source(), QStringLiteral("built-in"));
    EXPECT_EQ(DatabaseKey::resolve(paths()).bytes(), QByteArray("dbkey-zorvu"));

    writeFile(keyFile, "from-file\n");
    QFile::setPermissions(keyFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(DatabaseKey::resolve(paths()).bytes(), QByteArray("from-file"));
    EXPECT_TRUE(DatabaseKey::resolve(paths()).refusal().isEmpty());

    qputenv(DatabaseKey::kEnvironmentVariable, "from-env");
    const DatabaseKey key = DatabaseKey::resolve(paths());
    // The variable is removed right after resolving so it cannot leak into later tests.
    qunsetenv(DatabaseKey::kEnvironmentVariable);
    EXPECT_EQ(key.bytes(), QByteArray("from-env"));
    EXPECT_EQ(key.source(), QStringLiteral("environment"));
}

// A key file the station cannot trust ends start-up with a box naming it and the fix; no file is
// created or opened with the built-in key.
TEST_F(MaintenanceTest, UntrustedKeyFilesRefuseToStart) {
    const QString keyFile = dir.filePath(QStringLiteral("quorvant.dbkey"));
    constexpr auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Group or other access bits make the box name chmod 600 with the file's path; an empty first
    // line makes it name just the path.
    const struct {
        const char* what;
        QByteArray content;
        QFileDevice::Permissions permissions;
        QString fix;
    } cases[] = {
        {"readable by the group", "secret\n", owner | QFileDevice::ReadGroup,
         QStringLiteral("chmod 600 ") + keyFile},
        {"readable by others", "secret\n", owner | QFileDevice::ReadOther,
         QStringLiteral("chmod 600 ") + keyFile},
        {"writable by others", "secret\n", owner | QFileDevice::WriteOther,
         QStringLiteral("chmod 600 ") + keyFile},
        {"no key on its first line", "\nsecret\n", owner, keyFile},
    };
    // Every case runs twice, before any records file exists and after one was made, to show that a
    // refused key neither creates nor changes the file.
    for (const bool existing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", file exists" : ", first start"));
            QFile::remove(keyFile);
            writeFile(keyFile, c.content);
            ASSERT_TRUE(QFile::setPermissions(keyFile, c.permissions));
            prompter.clear();
            const QByteArray before = fileHash(dataFile());

            const DatabaseKey key = DatabaseKey::resolve(paths());
            // resolve must not fall back to the built-in key for a file it refuses.
            // OpenRecordsDatabase then turns the refusal into exactly one error box.
            EXPECT_NE(key.bytes(), DatabaseKey::builtIn().bytes());
            RecordsDatabase records(prompter, clock, paths(), key, kTestMachine);
            EXPECT_FALSE(records.OpenRecordsDatabase()) << "start-up must end";
            ASSERT_EQ(prompter.shown.size(), 1);
            EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误信息"));
            EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Error);
            EXPECT_TRUE(prompter.shown[0].text.contains(c.fix))
                << prompter.shown[0].text.toStdString();
            EXPECT_FALSE(records.connection().isOpen());
            EXPECT_EQ(QFile::exists(dataFile()), existing);
            EXPECT_EQ(fileHash(dataFile()), before);
        }
        QFile::remove(keyFile);
        // After the first pass a records file is created with the built-in key, so the second pass
        // tests an existing file.
        startRecords().reset();
    }
}

} // namespace
} // namespace qv::test
