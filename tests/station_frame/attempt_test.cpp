// The attempt as a state machine, driven by the ticks' events and a steady clock the test sets.

#include "station/attempt.h"
#include "station/station_activity.h"

#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <vector>

using namespace qv;

namespace {

// The station journal's lines written while it lives.
class StationJournal {
public:
    StationJournal() {
        lines_().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext& ctx, const QString& text) {
                if (QByteArray(ctx.category) == "quorvant.station")
                    lines_().append(text);
            });
    }
    ~StationJournal() { qInstallMessageHandler(previous_); }
    QStringList lines() const { return lines_(); }

private:
    static QStringList& lines_() {
        static QStringList l;
        return l;
    }
    QtMessageHandler previous_ = nullptr;
};

struct AttemptRun {
    qint64 nowMs = 0;
    Attempt attempt{[this] { return nowMs; }};
    std::vector<AttemptEnding> endings;

    AttemptRun() {
        attempt.setEndHandler([this](const AttemptEnding& e) { endings.push_back(e); });
        TIdCardRec card;
        card.ID = QStringLiteral("230103196805100469");
        attempt.cardLaidDown();
        attempt.cardRead(card);
        attempt.startComparing();
    }
    // One card tick 500 ms on; the card lies there unless `present` is false.
    void cardTick(bool present = true) {
        nowMs += 500;
        if (present)
            attempt.cardStillThere();
        else
            attempt.cardAbsent();
        attempt.cardTickDone();
    }
};

TEST(Attempt, EachEndingGivesOneOutcomeItsRowAndItsTexts) {
    const struct Case {
        const char* name;
        std::function<void(AttemptRun&)> events;
        AttemptOutcome outcome;
        bool recorded;
        int32_t verdict;
        float score;
        QString overlay, progress, compare;
        VoiceClip clip;
    } cases[] = {
        {"a match passes",
         [](AttemptRun& r) {
             r.cardTick();
             r.nowMs += 1370;
             r.attempt.pass(0.825f, QImage(4, 4, QImage::Format_BGR888));
         },
         AttemptOutcome::Passed, true, 1, 0.825f, "核验通过 请取走证件", "核验用时：1.87秒",
         "核验通过(82%)", VoiceClip::Pass},
        {"no match in more than ten card ticks",
         [](AttemptRun& r) {
             for (int i = 0; i < 11; ++i)
                 r.cardTick();
         },
         AttemptOutcome::TimedOut, true, 0, 0.0f, "请取走身份证件", "等待超时", "核验失败",
         VoiceClip::Fail},
        {"the head-turn check refuses",
         [](AttemptRun& r) {
             r.attempt.checkStarted(TurnDirection::Right, 4500);
             r.cardTick();
             r.attempt.checkRefused(0.93f);
         },
         AttemptOutcome::LivenessRefused, true, 0, 0.93f, "活体检测未通过 请取走证件",
         "活体检测未通过", "核验失败", VoiceClip::Fail},
        {"the camera stops giving frames",
         [](AttemptRun& r) {
             r.cardTick();
             r.attempt.cameraLost();
             for (int i = 0; i < 10; ++i)
                 r.cardTick();
         },
         AttemptOutcome::CameraLost, true, 0, 0.0f, "摄像头故障 请取走证件", "摄像头故障",
         "核验失败", VoiceClip::Fail},
        {"the camera goes during the head-turn check",
         [](AttemptRun& r) {
             r.attempt.checkStarted(TurnDirection::Left, 4500);
             r.attempt.cameraLost();
             for (int i = 0; i < 12; ++i)
                 r.cardTick();
         },
         AttemptOutcome::CameraLost, true, 0, 0.0f, "摄像头故障 请取走证件", "摄像头故障",
         "核验失败", VoiceClip::Fail},
        {"the card is taken away and nothing matches",
         [](AttemptRun& r) {
             r.cardTick();
             for (int i = 0; i < 10; ++i)
                 r.cardTick(false);
         },
         AttemptOutcome::CardRemoved, true, 0, 0.0f, "证件已取走 核验失败", "证件已取走",
         "核验失败", VoiceClip::Fail},
        {"the card is taken away and another laid down",
         [](AttemptRun& r) {
             r.cardTick(false);
             r.attempt.cardLaidDown();
         },
         AttemptOutcome::CardRemoved, true, 0, 0.0f, "证件已取走 核验失败", "证件已取走",
         "核验失败", VoiceClip::Fail},
        {"the station shuts down",
         [](AttemptRun& r) {
             r.cardTick();
             r.attempt.shutDown();
         },
         AttemptOutcome::ShutDown, false, 0, 0.0f, "", "", "", VoiceClip::Fail},
    };
    std::set<QString> journalTexts;
    std::set<AttemptOutcome> outcomes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StationJournal journal;
        AttemptRun r;
        const uint64_t id = r.attempt.id();
        c.events(r);
        ASSERT_EQ(r.endings.size(), 1u);
        const AttemptEnding& e = r.endings[0];
        EXPECT_EQ(e.outcome, c.outcome);
        EXPECT_EQ(e.attemptId, id);
        EXPECT_EQ(e.recorded, c.recorded);
        EXPECT_EQ(e.verdict, c.verdict);
        EXPECT_FLOAT_EQ(e.score, c.score);
        EXPECT_EQ(e.overlay, c.overlay);
        EXPECT_EQ(e.progress, c.progress);
        EXPECT_EQ(e.compareResult, c.compare);
        if (c.recorded) {
            EXPECT_EQ(e.clip, c.clip);
            EXPECT_EQ(r.attempt.view().OverlayText, c.overlay) << "shown at once";
            EXPECT_TRUE(r.attempt.view().OverlayVisible);
        }
        // The ended attempt's record carries the verdict; the card read stays with it.
        if (c.outcome != AttemptOutcome::CardRemoved || r.attempt.id() == id) {
            EXPECT_EQ(r.attempt.view().CurrentCard.RZres, c.verdict);
            EXPECT_EQ(r.attempt.view().CurrentCard.ID, QStringLiteral("230103196805100469"));
        }
        const QStringList ended = journal.lines().filter(QStringLiteral(" ended: "));
        ASSERT_EQ(ended.size(), 1) << journal.lines().join('\n').toStdString();
        outcomes.insert(c.outcome);
        journalTexts.insert(ended[0].section(QStringLiteral(" ended: "), 1).section(' ', 0, 1));

        // Nothing that comes later ends it again.
        for (int i = 0; i < 15; ++i)
            r.cardTick();
        r.attempt.pass(0.9f, {});
        r.attempt.checkRefused(0.9f);
        r.attempt.cameraLost();
        r.attempt.shutDown();
        EXPECT_EQ(r.endings.size(), 1u);
        EXPECT_FALSE(r.attempt.running());
    }
    EXPECT_EQ(journalTexts.size(), outcomes.size()) << "each outcome its own line";
}

TEST(Attempt, NoAttemptOutlivesItsDeadlineWhateverTheFramesDo) {
    // Every mix of: the camera lost at some tick or never, the card taken at some tick or never,
    // the check started at some tick or never. Without a pass the attempt ends by the eleventh
    // card tick, or within the check's window and its grace.
    constexpr qint64 window = 4500;
    for (int lost = -1; lost <= 10; ++lost)
        for (int taken = -1; taken <= 10; ++taken)
            for (int check = -1; check <= 10; check += 3) {
                AttemptRun r;
                int ticks = 0;
                qint64 checkAt = -1;
                while (r.attempt.running() && ticks < 100) {
                    if (ticks == lost)
                        r.attempt.cameraLost();
                    if (ticks == check) {
                        r.attempt.checkStarted(TurnDirection::Left, window);
                        checkAt = r.nowMs;
                    }
                    r.cardTick(taken < 0 || ticks < taken);
                    ++ticks;
                }
                ASSERT_EQ(r.endings.size(), 1u) << lost << ' ' << taken << ' ' << check;
                if (checkAt < 0)
                    EXPECT_EQ(ticks, 11);
                else
                    EXPECT_LE(r.nowMs - checkAt, window + Attempt::kCheckGraceMs + 500);
                // A check that gets no frames, like an attempt without a camera, names the camera.
                const AttemptOutcome expected = lost >= 0 || checkAt >= 0
                                                    ? AttemptOutcome::CameraLost
                                                : taken >= 0 ? AttemptOutcome::CardRemoved
                                                             : AttemptOutcome::TimedOut;
                EXPECT_EQ(r.endings[0].outcome, expected) << lost << ' ' << taken << ' ' << check;
            }
}

TEST(Attempt, AVerdictReachedWithoutTheCardStaysAWhileThenTheNextCardIsAskedFor) {
    AttemptRun r;
    r.cardTick(false);
    EXPECT_TRUE(r.attempt.running()) << "taking the card away does not end the attempt";
    EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("请正视相机"));
    r.attempt.pass(0.9f, {});
    ASSERT_EQ(r.endings.size(), 1u);
    for (int i = 0; i < Attempt::kVerdictHoldTicks; ++i) {
        EXPECT_EQ(r.attempt.cardAbsent(), Attempt::CardGone::Nothing);
        EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("核验通过 请取走证件"));
    }
    EXPECT_EQ(r.attempt.cardAbsent(), Attempt::CardGone::ShowIdle);
    EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("请出示身份证"));

    // With the card still there when it ends, the verdict goes when the card goes.
    AttemptRun s;
    s.attempt.pass(0.9f, {});
    EXPECT_EQ(s.attempt.cardAbsent(), Attempt::CardGone::ShowIdle);
}

TEST(Attempt, CardTicksBlinkThePromptAndCountOnlyWhileRunning) {
    AttemptRun r;
    const bool visible = r.attempt.view().OverlayVisible;
    r.cardTick();
    EXPECT_EQ(r.attempt.view().AttemptTicks, 1);
    EXPECT_NE(r.attempt.view().OverlayVisible, visible);
    EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("请正视相机"));
    r.attempt.checkStarted(TurnDirection::Left, 4500);
    EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("请缓慢向左转头"));
    EXPECT_TRUE(r.attempt.view().OverlayVisible) << "shown from this frame on";
    r.cardTick();
    EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("请缓慢向左转头"))
        << "the card tick leaves the check's prompt";
    r.attempt.checkProgress(true, TurnDirection::Left);
    EXPECT_EQ(r.attempt.view().OverlayText, QStringLiteral("请正视相机"));
    r.attempt.pass(0.9f, {});
    r.cardTick();
    EXPECT_EQ(r.attempt.view().AttemptTicks, 0);
}

} // namespace

namespace {

class FakeOutside final : public OutsideWork {
public:
    bool query = false, exchange = false;
    bool serviceQueryRunning() const override { return query; }
    bool exchangeRunning() const override { return exchange; }
};

TEST(StationActivity, OneRuleForPausingAndBeingBusy) {
    const struct Case {
        const char* name;
        bool cardOn; // else no card and no attempt
        std::function<void(AttemptRun&, WindowFlags&, FakeOutside&)> set;
        bool cardPaused, framePaused, busy;
    } cases[] = {
        {"idle: no card", false, [](AttemptRun&, WindowFlags&, FakeOutside&) {}, false, false,
         false},
        {"an attempt runs", true, [](AttemptRun&, WindowFlags&, FakeOutside&) {}, false, false,
         true},
        {"a verdict shown, the card still there", true,
         [](AttemptRun& r, WindowFlags&, FakeOutside&) { r.attempt.pass(0.9f, {}); }, false, false,
         true},
        {"records page", false,
         [](AttemptRun&, WindowFlags& w, FakeOutside&) { w.recordsPageShown = true; }, true, true,
         true},
        {"information dialog", false,
         [](AttemptRun&, WindowFlags& w, FakeOutside&) { w.InfoDialogOpen = true; }, true, false,
         true},
        {"service query", false, [](AttemptRun&, WindowFlags&, FakeOutside& o) { o.query = true; },
         true, true, true},
        {"export", false, [](AttemptRun&, WindowFlags&, FakeOutside& o) { o.exchange = true; },
         false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttemptRun r;
        WindowFlags windows;
        FakeOutside outside;
        if (!c.cardOn) {
            r.attempt.shutDown();
            r.attempt.cardAbsent();
        }
        c.set(r, windows, outside);
        const StationActivity a = StationActivity::of(r.attempt.view(), windows, &outside);
        EXPECT_EQ(a.cardTicksPaused(), c.cardPaused);
        EXPECT_EQ(a.frameTicksPaused(), c.framePaused);
        EXPECT_EQ(a.busy(), c.busy);
    }
}

} // namespace
