// When "人工核验" is offered, and the decision's confirmation before anything is stored.

#include "station/review_offer.h"

#include "records/recorder.h"
#include "records/records_fixture.h"

#include <functional>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

// An attempt that ends as the test says, recorded (or not) as the station records it.
struct OfferRun {
    qint64 nowMs = 0;
    Attempt attempt{[this] { return nowMs; }};
    ReviewOffer offer;
    std::optional<ResultRowKey> row = ResultRowKey{7, QDateTime(QDate(2026, 3, 5), QTime(10, 0))};

    OfferRun() {
        attempt.setEndHandler(
            [this](const AttemptEnding& e) { offer.attemptEnded(e, attempt.view(), row); });
        layCard();
    }
    void layCard() {
        TIdCardRec card;
        card.Name = QStringLiteral("张三");
        card.ID = QStringLiteral("230103196805100469");
        attempt.cardLaidDown();
        attempt.cardRead(card);
        attempt.cardPhotoRead("BMcard");
        attempt.startComparing();
    }
    void timeOut() {
        for (int i = 0; i <= Attempt::kMaxTicks; ++i) {
            nowMs += 500;
            attempt.cardStillThere();
            attempt.cardTickDone();
        }
    }
    void livenessRefused() {
        attempt.faceSeen("BMface");
        attempt.checkStarted(TurnDirection::Left, 4000);
        attempt.checkRefused(0.91f);
    }
};

TEST(ReviewOfferTest, OfferedOnlyWhileARecordedRefusalIsOnTheScreen) {
    struct Case {
        const char* what;
        std::function<void(OfferRun&)> run;
        bool reviewOn;
        bool offered;
        const char* refusal;
    };
    const Case cases[] = {
        {"after a time-out", [](OfferRun& r) { r.timeOut(); }, true, true, "等待超时"},
        {"after a liveness refusal", [](OfferRun& r) { r.livenessRefused(); }, true, true,
         "活体检测未通过"},
        {"while the verdict stands after the card went mid-attempt",
         [](OfferRun& r) {
             r.attempt.cardAbsent();
             r.timeOut();
             r.attempt.cardAbsent();
         },
         true, true, "证件已取走"},
        {"not after a pass", [](OfferRun& r) { r.attempt.pass(0.95f, {}); }, true, false, ""},
        {"not while the attempt runs", [](OfferRun&) {}, true, false, ""},
        {"not after the next card",
         [](OfferRun& r) {
             r.timeOut();
             r.layCard();
         },
         true, false, ""},
        {"not once the card is taken away",
         [](OfferRun& r) {
             r.timeOut();
             r.attempt.cardAbsent();
         },
         true, false, ""},
        {"not with REVIEW=0", [](OfferRun& r) { r.timeOut(); }, false, false, ""},
        {"not when no row was written",
         [](OfferRun& r) {
             r.row.reset();
             r.timeOut();
         },
         true, false, ""},
        {"not for an attempt abandoned at shutdown", [](OfferRun& r) { r.attempt.shutDown(); },
         true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OfferRun r;
        c.run(r);
        const auto offered = r.offer.offered(r.attempt, c.reviewOn);
        ASSERT_EQ(offered.has_value(), c.offered);
        if (!offered)
            continue;
        EXPECT_EQ(offered->row.id, 7);
        EXPECT_EQ(offered->refusal, QString::fromUtf8(c.refusal));
        EXPECT_EQ(offered->name, QStringLiteral("张三"));
        EXPECT_EQ(offered->cardPhoto, QByteArray("BMcard"));
    }
}

class ReviewSubmitTest : public RecordsFixture {};

TEST_F(ReviewSubmitTest, NothingIsStoredUntilConfirmedAndOnlyOnce) {
    auto records = startRecords();
    Database& db = records->connection();
    StationSettings settings;
    VerificationRecorder recorder(db, clock, settings);
    OfferRun r;
    r.attempt.setEndHandler([&](const AttemptEnding& e) {
        VerificationOutcome o{r.attempt.view().CurrentCard, "BMcard", {}};
        o.card.RZres = e.verdict;
        recorder.RecordResult(o);
        r.offer.attemptEnded(e, r.attempt.view(), recorder.lastRecorded);
    });
    r.timeOut();
    const auto offered = r.offer.offered(r.attempt, true);
    ASSERT_TRUE(offered);
    ManualReviews reviews(db, clock);
    auto stored = [&] {
        return db.scalar(QStringLiteral("select count(*) from manual_review")).toInt();
    };
    ReviewDecision d{offered->row, ReviewVerdict::Admitted, QStringLiteral("容貌变化"), {}, {}};

    // Without a name: told so, no question asked.
    EXPECT_FALSE(r.offer.submit(d, reviews, prompter));
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].text, QStringLiteral("请填写核验人姓名！"));

    // The operator says No at the question: nothing stored, still offered.
    d.operatorName = QStringLiteral(" 李四 ");
    prompter.clear();
    prompter.answerNext(PromptButton::No);
    EXPECT_FALSE(r.offer.submit(d, reviews, prompter));
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].text,
              QStringLiteral("确定记录 人工核验：通过（李四，容貌变化） 吗？"));
    EXPECT_EQ(stored(), 0);
    EXPECT_TRUE(r.offer.offered(r.attempt, true));

    prompter.clear();
    prompter.answerNext(PromptButton::Yes);
    EXPECT_TRUE(r.offer.submit(d, reviews, prompter));
    EXPECT_EQ(stored(), 1);
    EXPECT_FALSE(r.offer.offered(r.attempt, true)) << "decided: the button goes";
    EXPECT_EQ(r.offer.operatorName(), QStringLiteral("李四"));

    // A second decision on the same row (another window, a double click) is refused.
    prompter.clear();
    prompter.answerNext(PromptButton::Yes);
    d.verdict = ReviewVerdict::Refused;
    EXPECT_FALSE(r.offer.submit(d, reviews, prompter));
    EXPECT_EQ(prompter.texts().last(),
              QStringLiteral("该核验记录已有人工核验结果，不能再次核验！"));
    EXPECT_EQ(stored(), 1);

    // The next refusal is offered again, with the name kept for the run.
    r.layCard();
    r.timeOut();
    EXPECT_TRUE(r.offer.offered(r.attempt, true));
    EXPECT_EQ(r.offer.operatorName(), QStringLiteral("李四"));
}

} // namespace
} // namespace qv::test
