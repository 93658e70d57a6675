#include "attempt.h"

#include "core/logging.h"

#include <cmath>

namespace qv {

namespace {

const QColor kPassGreen(0, 128, 0);
const QColor kFailRed(255, 0, 0);

QString turnText(TurnDirection d) {
    return d == TurnDirection::Left ? QStringLiteral("请缓慢向左转头")
                                    : QStringLiteral("请缓慢向右转头");
}

// The fixed texts of each ending that is no pass: over the video, in RzStatusPane3, and the
// journal's word.
struct FailTexts {
    AttemptOutcome outcome;
    const char* overlay;
    const char* progress;
    const char* journal;
};
const FailTexts kFailTexts[] = {
    {AttemptOutcome::TimedOut, "请取走身份证件", "等待超时", "timed out"},
    {AttemptOutcome::LivenessRefused, "活体检测未通过 请取走证件", "活体检测未通过",
     "liveness check refused"},
    {AttemptOutcome::CameraLost, "摄像头故障 请取走证件", "摄像头故障", "camera lost"},
    {AttemptOutcome::CardRemoved, "证件已取走 核验失败", "证件已取走", "card taken away"},
};

AttemptEnding failEnding(AttemptOutcome outcome) {
    AttemptEnding e;
    e.outcome = outcome;
    if (outcome == AttemptOutcome::ShutDown) {
        e.recorded = false;
        e.journal = "abandoned at shutdown";
        return e;
    }
    e.compareResult = QStringLiteral("核验失败");
    e.compareColor = kFailRed;
    e.clip = VoiceClip::Fail;
    for (const FailTexts& t : kFailTexts) {
        if (t.outcome == outcome) {
            e.overlay = QString::fromUtf8(t.overlay);
            e.progress = QString::fromUtf8(t.progress);
            e.journal = t.journal;
        }
    }
    return e;
}

} // namespace

int scorePercent(float score) {
    return static_cast<int>(std::nearbyint(static_cast<double>(score) * 100.0));
}

void showEnding(const AttemptEnding& ending, const QString& message, StationDisplay& display,
                VoicePlayer& voice) {
    if (!ending.recorded)
        return;
    display.setProgressText(ending.progress);
    display.setCompareResult(ending.compareResult, ending.compareColor);
    if (!ending.livePhoto.isNull())
        display.showLivePhoto(ending.livePhoto);
    if (ending.outcome == AttemptOutcome::Passed)
        display.setResultMessageText(message);
    voice.play(ending.clip);
}

Attempt::Attempt(SteadyClock clock) : clock_(std::move(clock)) {}

void Attempt::showOverlay(const QString& text) {
    view_.OverlayText = text;
    view_.OverlayVisible = true;
}

Attempt::CardGone Attempt::cardAbsent() {
    view_.CardRead = false;
    switch (phase_) {
    case Phase::Comparing:
    case Phase::Checking:
        // The attempt goes on: the card's feature is in the engine, and the person may still
        // pass. Its ending tells that the card went.
        if (cardGone_)
            return CardGone::Nothing;
        cardGone_ = true;
        qCInfo(lcStation) << "attempt" << id_ << "card taken away, the attempt goes on";
        return CardGone::ClearPanel;
    case Phase::Ended:
        // A verdict reached after the card went would vanish at once: it stays a while.
        if (cardGone_ && ++holdTicks_ <= kVerdictHoldTicks)
            return CardGone::Nothing;
        break;
    case Phase::NoCard:
    case Phase::CardRead:
        break;
    }
    phase_ = Phase::NoCard;
    view_.OverlayText = QStringLiteral("请出示身份证");
    return CardGone::ShowIdle;
}

void Attempt::cardStillThere() {
    if (phase_ == Phase::Comparing)
        view_.OverlayText = QStringLiteral("请正视相机");
}

void Attempt::cardLaidDown() {
    if (running()) // its card was taken away before this one came
        end(AttemptOutcome::CardRemoved, 0.0f);
    ++id_;
    phase_ = Phase::CardRead;
    outcome_.reset();
    cardGone_ = false;
    cameraLost_ = false;
    holdTicks_ = 0;
    view_.CardRead = true;
    view_.Comparing = false;
    view_.AttemptTicks = 0;
    view_.CurrentCard.reset();
    view_.CardPhotoStream.clear();
    view_.FacePhotoStream.clear();
    view_.VerifyStopwatch.reset();
}

void Attempt::cardRead(const TIdCardRec& card) {
    view_.CurrentCard = card;
    view_.VerifyStopwatch = clock_();
}

void Attempt::cardPhotoRead(const QByteArray& bmp) {
    view_.CardPhotoStream = bmp;
}

void Attempt::refuse(const QString& overlay) {
    view_.OverlayText = overlay;
}

void Attempt::startComparing() {
    if (phase_ != Phase::CardRead)
        return;
    phase_ = Phase::Comparing;
    view_.Comparing = true;
    view_.AttemptTicks = 0;
    view_.OverlayText = QStringLiteral("请正视相机");
    qCInfo(lcStation) << "attempt" << id_ << "started for" << view_.CurrentCard.ID;
}

void Attempt::cardTickDone() {
    view_.OverlayVisible = !view_.OverlayVisible;
    if (!running())
        return;
    ++view_.AttemptTicks;
    // A head-turn check under way has its own window instead of the card ticks' time-out.
    if (phase_ == Phase::Comparing && view_.AttemptTicks > kMaxTicks) {
        end(cameraLost_ ? AttemptOutcome::CameraLost
            : cardGone_ ? AttemptOutcome::CardRemoved
                        : AttemptOutcome::TimedOut,
            0.0f);
    } else if (phase_ == Phase::Checking && clock_() > checkEndMs_ + kCheckGraceMs) {
        // The check's frames would have ended it: none came.
        qCWarning(lcStation) << "attempt" << id_ << "the head-turn check got no frames";
        end(AttemptOutcome::CameraLost, 0.0f);
    }
}

void Attempt::faceSeen(const QByteArray& cropBmp) {
    if (running())
        view_.FacePhotoStream = cropBmp;
}

void Attempt::frameUnusable() {
    if (running())
        showOverlay(QStringLiteral("人像加载失败"));
}

void Attempt::cameraLost() {
    if (!running() || cameraLost_)
        return;
    cameraLost_ = true;
    qCWarning(lcStation) << "attempt" << id_ << "the camera gives no frames";
}

void Attempt::pass(float score, const QImage& livePhoto) {
    if (running())
        end(AttemptOutcome::Passed, score, livePhoto);
}

void Attempt::checkStarted(TurnDirection asked, qint64 windowMs) {
    if (phase_ != Phase::Comparing)
        return;
    phase_ = Phase::Checking;
    checkEndMs_ = clock_() + windowMs;
    showOverlay(turnText(asked));
}

void Attempt::checkProgress(bool turned, TurnDirection asked) {
    // Once turned far enough the person has to face the camera again for the last match;
    // nobody guesses that from a prompt that still asks for the turn.
    if (phase_ == Phase::Checking)
        showOverlay(turned ? QStringLiteral("请正视相机") : turnText(asked));
}

void Attempt::checkRefused(float bestScore) {
    if (phase_ == Phase::Checking)
        end(AttemptOutcome::LivenessRefused, bestScore);
}

void Attempt::shutDown() {
    if (running())
        end(AttemptOutcome::ShutDown, 0.0f);
}

void Attempt::clearPhotos() {
    view_.CardPhotoStream.clear();
    view_.FacePhotoStream.clear();
}

void Attempt::end(AttemptOutcome outcome, float score, const QImage& livePhoto) {
    AttemptEnding e;
    if (outcome == AttemptOutcome::Passed) {
        e.outcome = outcome;
        e.verdict = 1;
        const qint64 since = view_.VerifyStopwatch ? clock_() - *view_.VerifyStopwatch : 0;
        e.progress = QStringLiteral("核验用时：") +
                     QString::asprintf("%.2f", static_cast<double>(since) / 1000.0) +
                     QStringLiteral("秒");
        e.overlay = QStringLiteral("核验通过 请取走证件");
        e.compareResult = QStringLiteral("核验通过(") + QString::number(scorePercent(score)) +
                          QStringLiteral("%)");
        e.compareColor = kPassGreen;
        e.clip = VoiceClip::Pass;
        e.livePhoto = livePhoto;
        e.journal = "passed";
    } else {
        e = failEnding(outcome);
    }
    e.attemptId = id_;
    e.score = score;

    phase_ = Phase::Ended;
    outcome_ = outcome;
    holdTicks_ = 0;
    view_.Comparing = false;
    view_.AttemptTicks = 0;
    view_.CurrentCard.RZres = e.verdict;
    view_.CurrentCard.RZscore = score;
    if (!e.overlay.isEmpty())
        showOverlay(e.overlay);
    if (outcome == AttemptOutcome::Passed)
        qCInfo(lcStation) << "attempt" << id_ << "ended:" << e.journal << "score" << score;
    else
        qCWarning(lcStation) << "attempt" << id_ << "ended:" << e.journal << "score" << score;
    if (onEnd_)
        onEnd_(e);
}

} // namespace qv
