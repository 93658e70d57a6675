/*
 * Tests that MachineId turns the first existing file in its list into a repeatable 32-character
 * upper-case hex identifier that differs per file content and does not contain that content, with
 * a well-formed fallback when no file exists. Also tests that the comparison count is kept in the
 * users row of the given machine.
 */
#include "online/comparison_counter.h"
#include "online/machine_id.h"
#include "records_fixture.h"

#include <QRegularExpression>

namespace qv::test {
namespace {

TEST(MachineIdTest, StableOpaqueAndPerMachine) {
    QTemporaryDir dir;
    const QString a = dir.filePath(QStringLiteral("a")), b = dir.filePath(QStringLiteral("b"));
    writeFile(a, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    writeFile(b, "9f0c5d2e7b8a4c1d8e6f1a2b3c4d5e6f\n");

    const QString id = MachineId({a});
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(id).hasMatch())
        << id.toStdString();
    EXPECT_EQ(MachineId({a}), id);
    EXPECT_EQ(MachineId({dir.filePath(QStringLiteral("missing")), a}), id);
    EXPECT_NE(MachineId({b}), id);
    // The identifier must not carry the file's text, checked here against its leading characters.
    EXPECT_FALSE(id.contains(QStringLiteral("3D1219C7"), Qt::CaseInsensitive));
    // Without any machine id file there is still a well-formed, repeatable identifier.
    const QString fallback = MachineId({dir.filePath(QStringLiteral("missing"))});
    EXPECT_EQ(fallback.size(), 32);
    EXPECT_EQ(MachineId({dir.filePath(QStringLiteral("missing"))}), fallback);
}

using ComparisonCounterTest = RecordsFixture;

TEST_F(ComparisonCounterTest, StoredInTheMachinesUsersRow) {
    auto records = startRecords();
    Database& db = records->connection();
    EXPECT_EQ(ReadComparisonCount(db, kTestMachine), 0);
    WriteComparisonCount(db, kTestMachine, 4242);
    EXPECT_EQ(ReadComparisonCount(db, kTestMachine), 4242);

    // Another machine has no row: reads 0, writes nothing.
    const QString other = QStringLiteral("x' or '1'='1");
    EXPECT_EQ(ReadComparisonCount(db, other), 0);
    WriteComparisonCount(db, other, 7);
    // The fixture's database holds a single users row, and a write for an unknown machine must not
    // add another.
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from users")).toInt(), 1);
    EXPECT_EQ(ReadComparisonCount(db, kTestMachine), 4242);
}

} // namespace
} // namespace qv::test
