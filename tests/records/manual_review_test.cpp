/*
 * Tests ManualReviews, which keeps an operator's decision on a failed verification in the
 * manual_review table, next to the students row it concerns, without changing that row. The
 * fixture starts the records file, records attempts through a VerificationRecorder as the station
 * does, and passes the resulting ResultRowKey to ManualReviews::record. Rows are compared as a
 * concatenation of every quoted column, so any change to a students row, photos included, is
 * caught. Refusals arrive as ReviewRefused exceptions carrying the operator's message.
 */
#include "records/manual_review.h"
#include "records/recorder.h"
#include "records_fixture.h"

namespace qv::test {
namespace {

class ManualReviewTest : public RecordsFixture {
protected:
    // Card and photo fields are set once here; recordAttempt then varies only the verdict and the
    // score of each attempt.
    void SetUp() override {
        records = startRecords();
        recorder = std::make_unique<VerificationRecorder>(db(), clock, settings);
        outcome.card.Name = QStringLiteral("张三");
        outcome.card.ID = QStringLiteral("11010519491231002X");
        outcome.cardPhoto = "BMcard";
        outcome.facePhoto = "BMface";
    }
    Database& db() { return records->connection(); }
    // Records an attempt's row as the station does and returns its key.
    ResultRowKey recordAttempt(int32_t verdict, float score) {
        outcome.card.RZres = verdict;
        outcome.card.RZscore = score;
        EXPECT_TRUE(recorder->RecordResult(outcome));
        EXPECT_TRUE(recorder->lastRecorded.has_value());
        return recorder->lastRecorded.value_or(ResultRowKey{});
    }
    // The whole row, photos included, as the file holds it.
    QByteArray rawRow(qint64 id) {
        // quote() renders each column as an SQL literal, with blobs in hex, so the concatenation
        // changes whenever any column does.
        return db()
            .scalar(QStringLiteral("select quote(ID)||quote(idsn)||quote(name)||quote(signtime)||"
                                   "quote(signres)||quote(score)||quote(IdPhoto)||quote(photo)||"
                                   "quote(remark) from students where ID=?"),
                    {id})
            .toByteArray();
    }
    // Builds a decision with no extra words, the fixed operator name and, by default, a reason the
    // tests treat as valid.
    ReviewDecision decision(const ResultRowKey& row, ReviewVerdict verdict,
                            const QString& reason = QStringLiteral("证件照片年代久远")) {
        return {row, verdict, reason, {}, QStringLiteral("张三")};
    }

    std::unique_ptr<RecordsDatabase> records;
    StationSettings settings;
    std::unique_ptr<VerificationRecorder> recorder;
    VerificationOutcome outcome;
};

TEST_F(ManualReviewTest, DecisionAfterARefusalIsKeptBesideTheUnchangedRow) {
    struct Case {
        const char* what;
        float score;
        ReviewVerdict verdict;
        QString reason, other, stored, pane;
    };
    // For the other reason the operator's words are trimmed and joined to it after a full-width
    // colon. paneLine puts the verdict, operator and stored reason into one line.
    const Case cases[] = {
        {"time-out, admitted",
         0.0f,
         ReviewVerdict::Admitted,
         "证件照片年代久远",
         {},
         "证件照片年代久远",
         "人工核验：通过（张三，证件照片年代久远）"},
        {"liveness refused, not admitted",
         0.91f,
         ReviewVerdict::Refused,
         "容貌变化",
         {},
         "容貌变化",
         "人工核验：不通过（张三，容貌变化）"},
        {"other, with the operator's words", 0.4f, ReviewVerdict::Admitted, "其他", "  核对了护照 ",
         "其他：核对了护照", "人工核验：通过（张三，其他：核对了护照）"},
    };
    ManualReviews reviews(db(), clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Attempts lie a minute apart and each decision comes 15 seconds after its attempt, so
        // decidedAt must match the clock at record time, not at the attempt.
        clock.advanceMs(60000);
        // Verdict 0 makes every attempt a failure whatever its score, which the 'FAIL' in the
        // stored row confirms.
        const ResultRowKey row = recordAttempt(0, c.score);
        const QByteArray before = rawRow(row.id);
        EXPECT_FALSE(ManualReviews::find(db(), row.id));

        ReviewDecision d = decision(row, c.verdict, c.reason);
        d.otherText = c.other;
        clock.advanceMs(15000);
        reviews.record(d);

        const auto stored = ManualReviews::find(db(), row.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->verdict, c.verdict);
        EXPECT_EQ(stored->reason, c.stored);
        EXPECT_EQ(stored->operatorName, QStringLiteral("张三"));
        EXPECT_EQ(stored->decidedAt, clock.now());
        EXPECT_EQ(ManualReviews::paneLine(*stored), c.pane);
        EXPECT_EQ(rawRow(row.id), before);
        EXPECT_TRUE(before.contains("'FAIL'"));
    }
    // The counters count the station's verdicts, decisions or not.
    recorder->RefreshCounters();
    // One count for each of the three failed attempts above.
    EXPECT_EQ(recorder->VerifiedCount, 3);
}

TEST_F(ManualReviewTest, RefusedDecisionsStoreNothing) {
    ManualReviews reviews(db(), clock);
    const ResultRowKey fail = recordAttempt(0, 0.3f);
    clock.advanceMs(1000);
    const ResultRowKey pass = recordAttempt(1, 0.95f);
    // fail receives a valid decision here, so the first case below meets an existing decision.
    reviews.record(decision(fail, ReviewVerdict::Admitted));

    auto other = [&](const QString& words) {
        ReviewDecision d = decision(fail, ReviewVerdict::Admitted, QStringLiteral("其他"));
        d.otherText = words;
        return d;
    };
    auto named = [&](const QString& name) {
        ReviewDecision d = decision(fail, ReviewVerdict::Admitted);
        d.operatorName = name;
        return d;
    };
    struct Case {
        const char* what;
        ReviewDecision d;
        QString message;
    };
    // One case per refusal: a second decision, a passed row, a key whose id or signtime no longer
    // matches, and operator names or other-reason words that are blank, too long (21 and 41
    // characters against limits of 20 and 40) or contain a control character such as U+202E.
    const Case cases[] = {
        {"second decision", decision(fail, ReviewVerdict::Refused, QStringLiteral("容貌变化")),
         "该核验记录已有人工核验结果，不能再次核验！"},
        {"a pass", decision(pass, ReviewVerdict::Admitted), "只有核验失败的记录可以人工核验！"},
        {"no such row", decision({999, fail.signtime}, ReviewVerdict::Admitted),
         "该核验记录已不存在或已重新核验，人工核验未记录！"},
        {"another moment", decision({fail.id, fail.signtime.addSecs(1)}, ReviewVerdict::Admitted),
         "该核验记录已不存在或已重新核验，人工核验未记录！"},
        {"no operator", named(QStringLiteral("  ")), "请填写核验人姓名！"},
        {"operator too long", named(QString(21, u'张')),
         "核验人姓名最多20个字，且不能含控制字符！"},
        {"operator with a control", named(QStringLiteral("张\u202e三")),
         "核验人姓名最多20个字，且不能含控制字符！"},
        {"unknown reason", decision(fail, ReviewVerdict::Admitted, QStringLiteral("熟人")),
         "请选择人工核验的原因！"},
        {"other without words", other(QStringLiteral(" ")), "请填写其他原因！"},
        {"other too long", other(QString(41, u'字')), "其他原因最多40个字，且不能含控制字符！"},
    };
    const QByteArray failRow = rawRow(fail.id);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case must throw ReviewRefused; reaching ADD_FAILURE means the decision was stored.
        try {
            reviews.record(c.d);
            ADD_FAILURE() << "stored";
        } catch (const ReviewRefused& e) {
            EXPECT_EQ(e.text(), c.message);
        }
    }
    // After all refusals only the first decision remains and the failed row is byte-identical.
    EXPECT_EQ(db().scalar(QStringLiteral("select count(*) from manual_review")).toInt(), 1);
    EXPECT_EQ(ManualReviews::find(db(), fail.id)->verdict, ReviewVerdict::Admitted);
    EXPECT_EQ(rawRow(fail.id), failRow);
}

TEST_F(ManualReviewTest, ARowVerifiedAgainOrClearedLeavesNoDecisionBehind) {
    // With Mode 1, RecordResult writes its result into the students row already added for this
    // card instead of adding a new one, as the id check below confirms.
    settings.Mode = 1;
    const qint64 id =
        db().append(QStringLiteral("students"), {{QStringLiteral("name"), outcome.card.Name},
                                                 {QStringLiteral("idsn"), outcome.card.ID}});
    ManualReviews reviews(db(), clock);
    const ResultRowKey first = recordAttempt(0, 0.2f);
    ASSERT_EQ(first.id, id);
    reviews.record(decision(first, ReviewVerdict::Admitted));
    ASSERT_TRUE(ManualReviews::find(db(), id));

    // Verified again: a new result, without a decision yet, and open to one.
    clock.advanceMs(60000);
    const ResultRowKey second = recordAttempt(0, 0.3f);
    EXPECT_FALSE(ManualReviews::find(db(), id));
    reviews.record(decision(second, ReviewVerdict::Refused));
    EXPECT_EQ(ManualReviews::find(db(), id)->verdict, ReviewVerdict::Refused);

    // Clearing with Yes empties manual_review too, so no decision outlives its row.
    prompter.answerNext(PromptButton::Yes);
    EXPECT_TRUE(records->clearAllRecords());
    EXPECT_EQ(db().scalar(QStringLiteral("select count(*) from manual_review")).toInt(), 0);
}

TEST_F(ManualReviewTest, AnOlderFileGetsTheTableAtItsNextStart) {
    // Dropping the table leaves a file without manual_review; find must then report nothing rather
    // than fail, and the next start creates the table again.
    db().executeNative(QStringLiteral("DROP TABLE manual_review"));
    EXPECT_FALSE(ManualReviews::present(db()));
    EXPECT_FALSE(ManualReviews::find(db(), 1));
    records.reset();
    records = startRecords();
    EXPECT_TRUE(ManualReviews::present(db()));
}

} // namespace
} // namespace qv::test
