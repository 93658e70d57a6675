#include "records/database.h"
#include "records/records_database.h"

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace qv {
namespace {

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        db.open(dir.filePath(QStringLiteral("t.dat")), "k", Database::OpenMode::CreateNew);
        db.execute(RecordsDatabase::schemaStatements().at(0));
    }
    qint64 addStudent(const Fields& f) { return db.append(QStringLiteral("students"), f); }

    QTemporaryDir dir;
    Database db;
};

TEST_F(DatabaseTest, ValuesComeBackAsTheyWent) {
    const QString longName(200, QChar(u'名')); // wider than its column: kept whole
    QByteArray blob(70000, '\0');
    for (int i = 0; i < blob.size(); ++i)
        blob[i] = char(i * 7);
    const QDateTime when(QDate(2026, 1, 2), QTime(3, 4, 5, 678));
    const qint64 id = addStudent({{QStringLiteral("name"), longName},
                                  {QStringLiteral("IdPhoto"), blob},
                                  {QStringLiteral("photo"), QByteArray("")},
                                  {QStringLiteral("signtime"), when},
                                  {QStringLiteral("score"), 0.82f},
                                  {QStringLiteral("remark"), QVariant()}});
    EXPECT_EQ(addStudent({}), id + 1);

    Query q(db, QStringLiteral("select * from students where ID=?"));
    q.addBindValue(id);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.text(QStringLiteral("NAME")), longName);
    EXPECT_EQ(q.bytes(QStringLiteral("idphoto")), blob);
    EXPECT_FALSE(q.isNull(QStringLiteral("photo")));
    EXPECT_TRUE(q.bytes(QStringLiteral("photo")).isEmpty());
    EXPECT_EQ(q.dateTime(QStringLiteral("SignTime")), when);
    EXPECT_EQ(q.value(QStringLiteral("score")).typeId(), QMetaType::Float);
    EXPECT_EQ(q.value(QStringLiteral("score")).toFloat(), 0.82f);
    EXPECT_FALSE(q.value(QStringLiteral("remark")).isValid());
    EXPECT_TRUE(q.isNull(QStringLiteral("mobile")));
    EXPECT_THROW(q.value(QStringLiteral("nosuch")), DatabaseError);
    EXPECT_EQ(db.readBlob(QStringLiteral("students"), QStringLiteral("IDPHOTO"), id), blob);
}

TEST_F(DatabaseTest, SinglePrecisionSurvivesStorage) {
    const float samples[] = {0.82f,
                             1.0f / 3.0f,
                             0.1f,
                             0.0f,
                             1.0f,
                             1e-38f,
                             3.4e38f,
                             std::nextafter(0.5f, 1.0f),
                             std::nextafter(0.99f, 0.0f)};
    for (float f : samples)
        addStudent({{QStringLiteral("score"), f}});
    Query q(db, QStringLiteral("select score from students order by ID"));
    for (float f : samples) {
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(QStringLiteral("score")).toFloat(), f);
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f))
            continue;
        ASSERT_EQ(static_cast<float>(singleToStored(f)), f) << bits;
    }
}

// The whole percentage the export and the detail pane both show: of the stored decimal, so
// 0.835 is an exact half and goes to the even neighbour.
TEST_F(DatabaseTest, ScorePercentOfTheStoredDecimal) {
    const struct {
        float score;
        qint64 percent;
    } cases[] = {{0.835f, 84}, {0.825f, 82}, {0.8765f, 88}, {0.005f, 0}, {1.0f, 100}, {0.0f, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(storedScorePercent(c.score), c.percent) << c.score;
}

// Opening waits for a file another connection holds exclusively, as every statement does,
// instead of failing at its first read.
TEST_F(DatabaseTest, OpeningWaitsForAFileHeldByAnother) {
    db.execute(QStringLiteral("BEGIN EXCLUSIVE"));
    db.execute(QStringLiteral("INSERT INTO students (name) VALUES ('甲')"));
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        db.execute(QStringLiteral("COMMIT"));
    });
    Database other;
    EXPECT_NO_THROW(
        other.open(dir.filePath(QStringLiteral("t.dat")), "k", Database::OpenMode::Existing));
    release.join();
    if (other.handle()) {
        EXPECT_EQ(other.scalar(QStringLiteral("select count(*) from students")).toInt(), 1);
    }
}

TEST_F(DatabaseTest, DateTimesSortAndCompareWithLiterals) {
    const QDate d(2026, 3, 5);
    const struct {
        const char* name;
        QDateTime at;
    } rows[] = {{"late", QDateTime(d, QTime(10, 0, 0, 500))},
                {"none", QDateTime()},
                {"exact", QDateTime(d, QTime(10, 0, 0))},
                {"before", QDateTime(d, QTime(9, 59, 59, 999))},
                {"next day", QDateTime(d.addDays(1), QTime(0, 0, 0))}};
    for (const auto& r : rows)
        addStudent({{QStringLiteral("name"), QString::fromUtf8(r.name)},
                    {QStringLiteral("signtime"), r.at.isValid() ? QVariant(r.at) : QVariant()}});

    auto names = [&](const QString& sql, const QVariantList& params = {}) {
        Query q(db, sql);
        q.bindAll(params);
        QStringList out;
        while (q.next())
            out << q.text(QStringLiteral("name"));
        return out.join(u',');
    };
    EXPECT_EQ(names(QStringLiteral("select name from students order by signtime")),
              QStringLiteral("none,before,exact,late,next day"));
    EXPECT_EQ(names(QStringLiteral("select name from students where signtime>#2026/03/05 "
                                   "10:00:00# order by ID")),
              QStringLiteral("late,next day"));
    EXPECT_EQ(names(QStringLiteral("select name from students where signtime<#2026/03/05 "
                                   "10:00:00# order by ID")),
              QStringLiteral("before"));
    EXPECT_EQ(names(QStringLiteral("select name from students where IsNull(signtime)")),
              QStringLiteral("none"));
    EXPECT_EQ(names(QStringLiteral("select name from students where signtime>=? and signtime<? "
                                   "order by ID"),
                    {QDateTime(d, QTime(10, 0)), QDateTime(d, QTime(10, 0, 1))}),
              QStringLiteral("late,exact"));
}

TEST_F(DatabaseTest, OutsideTextsAreParametersAndCompareWithoutCase) {
    const QString tricky = QStringLiteral("O'Brien' or '1'='1");
    addStudent({{QStringLiteral("name"), tricky},
                {QStringLiteral("idsn"), QStringLiteral("11010519491231002X")}});
    addStudent({{QStringLiteral("name"), QStringLiteral("other")},
                {QStringLiteral("idsn"), QStringLiteral("1")}});
    const QString sql = QStringLiteral("select count(*) from students where name=? and idsn=?");
    EXPECT_EQ(db.scalar(sql, {tricky, QStringLiteral("11010519491231002x")}).toInt(), 1);
    EXPECT_EQ(db.scalar(sql, {QStringLiteral("O'Brien"), QStringLiteral("1")}).toInt(), 0);
    EXPECT_EQ(db.scalar(QStringLiteral("select count(*) from students")).toInt(), 2);
    EXPECT_THROW(db.execute(QStringLiteral("select from where")), DatabaseError);
}

} // namespace
} // namespace qv
