/*
 * Provides the helpers shared by the records tests: hashing and writing files, a fixed machine id,
 * and a fixture. The fixture gives each test its own temporary folder, a scripted prompter and a
 * manual clock fixed at 10:00. startRecords opens the database built by makeRecords and then
 * clears the prompter, so a test sees only the prompts it caused itself.
 */
#pragma once

#include "core/clock.h"
#include "records/records_database.h"
#include "support/scripted_prompter.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace qv::test {

// Returns an empty array when the file can't be opened, so a missing file never equals a real
// SHA-256 digest.
inline QByteArray fileHash(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

inline void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A failed ASSERT inside this void helper returns from the helper only, not from the calling
    // test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

inline const QString kTestMachine = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

// A working folder of its own, the scripted prompter and a fixed clock.
class RecordsFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    ScriptedPrompter prompter;
    ManualClock clock{QDateTime(QDate(2026, 3, 5), QTime(10, 0, 0))};

    StationPaths paths() const { return {dir.path(), QStringLiteral("quorvant"), dir.path()}; }
    QString dataFile() const { return dir.filePath(QStringLiteral("ficdata.dat")); }

    // Every database made here uses the built-in key and kTestMachine, so tests can address that
    // machine's users row.
    std::unique_ptr<RecordsDatabase> makeRecords() {
        return std::make_unique<RecordsDatabase>(prompter, clock, paths(), DatabaseKey::builtIn(),
                                                 kTestMachine);
    }
    // A started station's database; the creation's box is forgotten.
    std::unique_ptr<RecordsDatabase> startRecords() {
        auto r = makeRecords();
        EXPECT_TRUE(r->OpenRecordsDatabase());
        prompter.clear();
        return r;
    }
};

} // namespace qv::test
