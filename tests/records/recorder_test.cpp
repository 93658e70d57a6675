/*
 * Drives VerificationRecorder over a started fixture database with a manual clock. Mode 0 appends
 * one students row per verification. Modes 1 and 2 fill in the roster row whose ID matches without
 * case and whose sign window is open. SetUp builds one passing outcome with both photos, and each
 * test changes only the fields it needs. It then constructs a recorder from the fixture's clock
 * and settings and checks the counters, ResultMessage and the stored rows. In these tests
 * CheckRoster gives 0 when a row may be written, 1 when the matching window is shut and 2 when
 * nobody matches. RecordResult succeeds only on 0.
 */
#include "records/recorder.h"
#include "records_fixture.h"

namespace qv::test {
namespace {

const QString kName = QStringLiteral("张三");
const QString kId = QStringLiteral("11010519491231002X");

class RecorderTest : public RecordsFixture {
protected:
    // Every test starts from an outcome that passed (RZres 1, score 0.913) with a card photo and a
    // live photo.
    void SetUp() override {
        records = startRecords();
        outcome.card.Name = kName;
        outcome.card.ID = kId;
        outcome.card.Gender = QStringLiteral("男");
        outcome.card.Folk = QStringLiteral("汉");
        outcome.card.Birth = QStringLiteral("1949年12月31日");
        outcome.card.Addr = QStringLiteral("北京市");
        outcome.card.Agency = QStringLiteral("北京市公安局");
        outcome.card.Valid = QStringLiteral("2010.01.01-2030.01.01");
        outcome.card.RZres = 1;
        outcome.card.RZscore = 0.913f;
        outcome.cardPhoto = "BMcard";
        outcome.facePhoto = "BMface";
    }
    Database& db() { return records->connection(); }
    // Adds a roster row for kId with the given sign window and returns its new ID. A null QVariant
    // leaves that bound empty.
    qint64 rosterRow(const QVariant& start, const QVariant& stop, const QString& name = kName) {
        return db().append(QStringLiteral("students"),
                           {{QStringLiteral("name"), name},
                            {QStringLiteral("idsn"), kId},
                            {QStringLiteral("mobile"), QStringLiteral("13800000000")},
                            {QStringLiteral("remark"), QStringLiteral("一班")},
                            {QStringLiteral("signstart"), start},
                            {QStringLiteral("signstop"), stop}});
    }
    // Builds a time on the clock's current day. The fixture clock starts at 10:00:00, so at(10, 0)
    // is the time of a first verification.
    QDateTime at(int h, int m, int s = 0, int ms = 0) const {
        return QDateTime(clock.now().date(), QTime(h, m, s, ms));
    }
    // One students row as name=value pairs, for comparing whole rows.
    QVariantMap row(qint64 id) {
        // Column names are lower-cased so lookups such as "signres" work whatever case the schema
        // uses. An unknown ID gives an empty map, whose values are all invalid.
        Query q(db(), QStringLiteral("select * from students where ID=?"));
        q.addBindValue(id);
        QVariantMap out;
        if (q.next())
            for (int i = 0; i < q.columnCount(); ++i)
                out.insert(q.columnName(i).toLower(), q.value(i));
        return out;
    }

    std::unique_ptr<RecordsDatabase> records;
    StationSettings settings;
    VerificationOutcome outcome;
};

// Mode 0 appends even for the same card, and its counter line shows only the verified count, with
// no roster total.
TEST_F(RecorderTest, AppendModeAddsARowPerVerification) {
    settings.Mode = 0;
    VerificationRecorder rec(db(), clock, settings);
    rec.RefreshCounters();
    EXPECT_EQ(rec.counterLine, QStringLiteral("核验总人次：0"));

    EXPECT_TRUE(rec.RecordResult(outcome));
    // A time-out without a face: FAIL, score 0, no live photo.
    clock.advanceMs(7000);
    outcome.card.RZres = 0;
    outcome.card.RZscore = 0.0f;
    outcome.facePhoto.clear();
    EXPECT_TRUE(rec.RecordResult(outcome));

    EXPECT_EQ(rec.VerifiedCount, 2);
    EXPECT_EQ(rec.TotalCount, 2);
    EXPECT_EQ(rec.counterLine, QStringLiteral("核验总人次：2"));
    EXPECT_TRUE(rec.ResultMessage.isEmpty());

    // The table starts empty, so the two appends are rows 1 and 2.
    const QVariantMap first = row(1), second = row(2);
    EXPECT_EQ(first.value("name").toString(), kName);
    EXPECT_EQ(first.value("idsn").toString(), kId);
    EXPECT_EQ(first.value("birthday").toString(), QStringLiteral("1949年12月31日"));
    EXPECT_EQ(first.value("signres").toString(), QStringLiteral("PASS"));
    EXPECT_EQ(first.value("score").toFloat(), 0.913f);
    EXPECT_EQ(first.value("idphoto").toByteArray(), QByteArray("BMcard"));
    EXPECT_EQ(first.value("photo").toByteArray(), QByteArray("BMface"));
    EXPECT_EQ(first.value("signtime").toDateTime(), at(10, 0));
    // Append mode writes no mobile value, so the column reads back as null.
    EXPECT_FALSE(first.value("mobile").isValid());
    EXPECT_EQ(second.value("signres").toString(), QStringLiteral("FAIL"));
    EXPECT_EQ(second.value("score").toFloat(), 0.0f);
    // The cleared face photo is stored as null, not as an empty blob.
    EXPECT_FALSE(second.value("photo").isValid());
    EXPECT_EQ(second.value("signtime").toDateTime(), at(10, 0, 7));

    // Recounting from the table gives the same numbers as the running counts kept by RecordResult.
    rec.RefreshCounters();
    EXPECT_EQ(rec.VerifiedCount, 2);
    EXPECT_EQ(rec.TotalCount, 2);
}

// Mode 1: the first verification fills in the matching roster row. A later one rewrites the result
// fields of that same row and leaves the roster's own columns alone.
TEST_F(RecorderTest, FillInFirstThenRepeatVerification) {
    settings.Mode = 1;
    const qint64 id = rosterRow(at(9, 0), at(11, 0));
    rosterRow(QVariant(), QVariant(), QStringLiteral("李四")); // someone else, never touched
    VerificationRecorder rec(db(), clock, settings);
    rec.RefreshCounters();
    // In fill-in mode the line shows verified over roster rows, here 0 of 2.
    EXPECT_EQ(rec.counterLine, QStringLiteral("核验总人次：0/2"));
    // Snapshot of the imported row, used to show that name, ID, mobile, remark and window survive
    // the fill-in.
    const QVariantMap imported = row(id);

    // The card spells the check character in lower case; the roster matches without case.
    outcome.card.ID = kId.toLower();
    // 0 because the row's 9:00–11:00 window is open at 10:00.
    EXPECT_EQ(rec.CheckRoster(outcome.card), 0);
    EXPECT_TRUE(rec.RecordResult(outcome));
    EXPECT_TRUE(rec.ResultMessage.isEmpty());
    EXPECT_EQ(rec.VerifiedCount, 1);
    EXPECT_EQ(rec.TotalCount, 2);
    EXPECT_EQ(rec.counterLine, QStringLiteral("核验总人次：1/2"));
    QVariantMap filled = row(id);
    for (const char* kept : {"name", "idsn", "mobile", "remark", "signstart", "signstop"})
        EXPECT_EQ(filled.value(kept), imported.value(kept)) << kept;
    EXPECT_EQ(filled.value("signtime").toDateTime(), at(10, 0));
    EXPECT_EQ(filled.value("gender").toString(), QStringLiteral("男"));
    EXPECT_EQ(filled.value("signres").toString(), QStringLiteral("PASS"));
    EXPECT_EQ(filled.value("idphoto").toByteArray(), QByteArray("BMcard"));
    EXPECT_EQ(filled.value("photo").toByteArray(), QByteArray("BMface"));

    // Again, timed out without a face: rewritten, the earlier live photo stays.
    clock.advanceMs(60000);
    outcome.card.RZres = 0;
    outcome.card.RZscore = 0.0f;
    outcome.facePhoto.clear();
    // The new card photo replaces the stored one. The empty face photo does not replace the
    // earlier live photo.
    outcome.cardPhoto = "BMcard2";
    EXPECT_TRUE(rec.RecordResult(outcome));
    // The repeat is reported in ResultMessage, but the verified count stays at 1 because the same
    // row is counted once.
    EXPECT_EQ(rec.ResultMessage, QStringLiteral("重复核验"));
    EXPECT_EQ(rec.VerifiedCount, 1);
    filled = row(id);
    EXPECT_EQ(filled.value("signtime").toDateTime(), at(10, 1));
    EXPECT_EQ(filled.value("signres").toString(), QStringLiteral("FAIL"));
    EXPECT_EQ(filled.value("score").toFloat(), 0.0f);
    EXPECT_EQ(filled.value("idphoto").toByteArray(), QByteArray("BMcard2"));
    EXPECT_EQ(filled.value("photo").toByteArray(), QByteArray("BMface"));
    // The second roster row was added right after, and it still has no result.
    EXPECT_FALSE(row(id + 1).value("signres").isValid());
}

// Two rows carry the same ID. The 8:00–9:00 row is shut at 10:00 and is passed over for the open
// 9:30–10:30 row. The shut row's window text stays in ResultMessage even though the record
// succeeds.
TEST_F(RecorderTest, FillInSkipsAClosedRowAndKeepsItsWindowText) {
    settings.Mode = 1;
    const qint64 closed = rosterRow(at(8, 0), at(9, 0));
    const qint64 open = rosterRow(at(9, 30), at(10, 30));
    // The message names the shut window, with both bounds written year first with seconds.
    const QString closedText = QStringLiteral("核验时段：2026-03-05 08:00:00~2026-03-05 09:00:00");
    VerificationRecorder rec(db(), clock, settings);

    EXPECT_EQ(rec.CheckRoster(outcome.card), 0);
    EXPECT_EQ(rec.ResultMessage, closedText);
    EXPECT_TRUE(rec.RecordResult(outcome));
    EXPECT_EQ(rec.ResultMessage, closedText);
    EXPECT_FALSE(row(closed).value("signres").isValid());
    EXPECT_EQ(row(open).value("signres").toString(), QStringLiteral("PASS"));
}

// Each case makes one roster row and a fresh recorder at the case's clock time. The window is open
// only strictly between its bounds. The bounds are cut to whole seconds while now keeps its
// milliseconds. For example, a start of 10:00:00.700 becomes 10:00:00, so 10:00:00.300 lies after
// it and is open. A row missing either bound is open at any time.
TEST_F(RecorderTest, WindowBoundsAreWholeSecondsAndStrict) {
    const QDateTime start = at(10, 0, 0), stop = at(11, 0, 0);
    const struct {
        const char* what;
        QVariant from, to;
        QDateTime now;
        int expected;
    } cases[] = {
        {"at the start", start, stop, start, 1},
        {"at the stop", start, stop, stop, 1},
        {"just after the start", start, stop, start.addMSecs(1), 0},
        {"just before the stop", start, stop, stop.addMSecs(-1), 0},
        {"fraction of the start dropped", at(10, 0, 0, 700), stop, at(10, 0, 0, 300), 0},
        {"fraction of the stop dropped", start, at(11, 0, 0, 900), at(11, 0, 0, 100), 1},
        {"before the window", start, stop, at(9, 0), 1},
        {"only a start", at(23, 0), QVariant(), at(9, 0), 0},
        {"only a stop", QVariant(), at(1, 0), at(9, 0), 0},
        {"no window", QVariant(), QVariant(), at(9, 0), 0},
    };
    settings.Mode = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clear the table so each case sees only its own row.
        db().execute(QStringLiteral("Delete From students"));
        rosterRow(c.from, c.to);
        clock.set(c.now);
        VerificationRecorder rec(db(), clock, settings);
        EXPECT_EQ(rec.CheckRoster(outcome.card), c.expected);
        // Recording succeeds exactly when the roster check returned 0.
        EXPECT_EQ(rec.RecordResult(outcome), c.expected == 0);
        if (c.expected == 1) {
            // A shut window is explained by naming the window in ResultMessage.
            EXPECT_TRUE(rec.ResultMessage.startsWith(QStringLiteral("核验时段：")));
        }
    }
}

// With only someone else on the roster, CheckRoster gives 2 with a not-found message, and
// RecordResult refuses without writing.
TEST_F(RecorderTest, FillInRefusesWhoIsNotOnTheRoster) {
    settings.Mode = 1;
    rosterRow(QVariant(), QVariant(), QStringLiteral("李四"));
    VerificationRecorder rec(db(), clock, settings);
    EXPECT_EQ(rec.CheckRoster(outcome.card), 2);
    EXPECT_EQ(rec.ResultMessage, QStringLiteral("查无此人"));
    EXPECT_FALSE(rec.RecordResult(outcome));
    EXPECT_EQ(rec.ResultMessage, QStringLiteral("查无此人"));
    // No row has gained a result after the refusal.
    EXPECT_EQ(db().scalar(QStringLiteral("select count(*) from students where Not "
                                         "IsNull(signres)"))
                  .toInt(),
              0);
}

// counterText chooses the line from the mode alone: 0 gives the bare count, 1 and 2 give count
// over roster total, and any other mode gives no value.
TEST_F(RecorderTest, CounterTextFollowsTheMode) {
    EXPECT_EQ(VerificationRecorder::counterText(0, 3, 5), QStringLiteral("核验总人次：3"));
    EXPECT_EQ(VerificationRecorder::counterText(1, 3, 5), QStringLiteral("核验总人次：3/5"));
    // A stored 2 counts as fill-in mode; no other value reaches the recorder.
    EXPECT_EQ(VerificationRecorder::counterText(2, 3, 5), QStringLiteral("核验总人次：3/5"));
    EXPECT_FALSE(VerificationRecorder::counterText(3, 3, 5).has_value());

    // The roster row is added after construction and is still counted, because RefreshCounters
    // reads the table each time it runs.
    settings.Mode = 2;
    VerificationRecorder rec(db(), clock, settings);
    rosterRow(QVariant(), QVariant());
    rec.RefreshCounters();
    EXPECT_EQ(rec.TotalCount, 1);
    EXPECT_EQ(rec.counterLine, QStringLiteral("核验总人次：0/1"));
}

} // namespace
} // namespace qv::test
