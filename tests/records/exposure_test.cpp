// The records file as other local users and careless copies meet it: owner-only modes, one
// self-contained file after each commit, and a file that cannot be written found at start-up.
#include "records_fixture.h"

#include <QFileInfo>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {
namespace {

using ExposureTest = RecordsFixture;

// Masks st_mode with 07777 so only the permission and special bits are compared, letting a regular
// file read as 0600. Returns 0 when stat fails, so a missing file fails any 0600 check.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Appends one students row marked PASS that carries a 20000-byte IdPhoto, and passes on what
// Database::append returns.
qint64 appendPass(Database& db, const QString& name) {
    return db.append(QStringLiteral("students"),
                     {{QStringLiteral("name"), name},
                      {QStringLiteral("idsn"), QStringLiteral("11010519491231002X")},
                      {QStringLiteral("signres"), QStringLiteral("PASS")},
                      {QStringLiteral("IdPhoto"), QByteArray(20000, 'p')}});
}

TEST_F(ExposureTest, RecordsFileAndItsJournalAreTheOwnersOnly) {
    auto records = startRecords();
    EXPECT_EQ(modeOf(dataFile()), 0600u);

    Database& db = records->connection();
    Transaction t(db);
    appendPass(db, QStringLiteral("柯琳"));
    // The Transaction stays open here, so the write's side file is still on disk; it may be a
    // -journal or a -wal file, but only the journal's mode is then checked against 0600.
    const QString journal = dataFile() + QStringLiteral("-journal");
    ASSERT_TRUE(QFile::exists(journal) || QFile::exists(dataFile() + QStringLiteral("-wal")));
    EXPECT_EQ(modeOf(journal), 0600u);
}

// Start-up changes only the permissions: the mode drops from 0644 to 0600 while the content hash
// stays the same.
TEST_F(ExposureTest, AFileLeftOpenToOthersIsClosedAtStartUp) {
    // Creates the file and closes it at once, so the later open meets an existing file.
    startRecords().reset();
    ASSERT_EQ(::chmod(QFile::encodeName(dataFile()).constData(), 0644), 0);
    const QByteArray before = fileHash(dataFile());
    auto records = makeRecords();
    EXPECT_TRUE(records->OpenRecordsDatabase());
    EXPECT_EQ(modeOf(dataFile()), 0600u);
    EXPECT_EQ(fileHash(dataFile()), before);
}

TEST_F(ExposureTest, ACopyOfTheFileAloneHoldsEveryCommittedRow) {
    auto records = startRecords();
    appendPass(records->connection(), QStringLiteral("柯琳"));
    appendPass(records->connection(), QStringLiteral("何佩兰"));

    // Copied while the station runs, as a backup would be.
    QTemporaryDir backup;
    const QString copy = backup.filePath(QStringLiteral("ficdata.dat"));
    // Only the main file is copied, with no -journal or -wal beside it, so both committed rows
    // must already be in that one file.
    ASSERT_TRUE(QFile::copy(dataFile(), copy));
    Database db;
    db.open(copy, DatabaseKey::builtIn().bytes());
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from students")).toInt(), 2);
}

TEST_F(ExposureTest, AFileInWalModeIsTurnedBackIntoOneFile) {
    startRecords().reset();
    {
        Database db;
        db.open(dataFile(), DatabaseKey::builtIn().bytes());
        // WAL mode is stored in the file itself, so it stays set for the station's next open
        // unless start-up switches the mode back.
        db.executeNative(QStringLiteral("PRAGMA journal_mode=WAL"));
    }
    auto records = makeRecords();
    EXPECT_TRUE(records->OpenRecordsDatabase());
    appendPass(records->connection(), QStringLiteral("柯琳"));
    // After a write, journal_mode must read delete and no -wal file may remain.
    EXPECT_EQ(records->connection().scalar(QStringLiteral("PRAGMA journal_mode")).toString(),
              QStringLiteral("delete"));
    EXPECT_FALSE(QFile::exists(dataFile() + QStringLiteral("-wal")));
}

// Runs fn as a user without rights on root's files when the test runs as root (root may write
// anywhere); true when fn returned true.
bool asUnprivilegedUser(const std::function<bool()>& fn) {
    // Without root, fn runs in this process. As root it runs in a forked child whose exit code
    // carries the answer: 0 for true, 1 for false, 2 when dropping group or user fails.
    if (::geteuid() != 0)
        return fn();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // setgid comes first, because once setuid has dropped root the process can no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(fn() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal, or exiting with any code other than 0, counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ExposureTest, AFileThatCannotBeWrittenIsRefusedAtStartUp) {
    // Each case blocks writing in a different way: the file itself is read-only, or the folder is
    // read-only so that no journal can be created beside the file.
    const struct {
        const char* what;
        mode_t file, folder;
    } cases[] = {
        {"read-only file", 0444, 0777},
        {"folder without room for the journal", 0666, 0555},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir folder;
        const StationPaths where{folder.path(), QStringLiteral("quorvant"), folder.path()};
        const QString path = folder.filePath(QStringLiteral("ficdata.dat"));
        {
            // A first, unrestricted open creates the file, so the later refusal comes from the
            // permissions and not from a missing file.
            RecordsDatabase made(prompter, clock, where, DatabaseKey::builtIn(), kTestMachine);
            ASSERT_TRUE(made.OpenRecordsDatabase());
        }
        const QByteArray before = fileHash(path);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.file), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), c.folder), 0);

        // As root this lambda runs in the child, so it checks its own ScriptedPrompter rather than
        // the fixture's prompter, and reports only through its return value.
        const bool refused = asUnprivilegedUser([&] {
            ScriptedPrompter boxes;
            RecordsDatabase records(boxes, clock, where, DatabaseKey::builtIn(), kTestMachine);
            return !records.OpenRecordsDatabase() && boxes.texts().size() == 1 &&
                   boxes.texts().first() == QStringLiteral("数据库异常,系统无法启动！") &&
                   !records.connection().isOpen();
        });
        ::chmod(QFile::encodeName(folder.path()).constData(), 0700);
        // The folder gets write rights back before these checks so QTemporaryDir can remove it.
        // The file must be byte-for-byte unchanged and no journal may be left.
        EXPECT_TRUE(refused);
        EXPECT_EQ(fileHash(path), before);
        EXPECT_FALSE(QFile::exists(path + QStringLiteral("-journal")));
    }
}

} // namespace
} // namespace qv::test
