#pragma once

#include "liveness_check.h"
#include "station_display.h"
#include "station_state.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace qv {

// The score as a whole percentage, halves to even.
int scorePercent(float score);

// How an attempt ended. Every attempt ends exactly once, in one of these.
enum class AttemptOutcome {
    Passed,          // the face matched (and the head-turn check passed, when asked for)
    TimedOut,        // no match within the card ticks' time-out
    LivenessRefused, // the head-turn check failed
    CameraLost,      // the camera gave no frames during the attempt, which then ran out
    CardRemoved,     // the card was taken away, and the attempt ran out without a match
    ShutDown,        // the station ended while the attempt ran
};

// What the station shows, records and announces at an attempt's end. The texts of each outcome
// have their home here (attempt.cpp); the owner of the screen and the records carries them out.
struct AttemptEnding {
    AttemptOutcome outcome = AttemptOutcome::TimedOut;
    uint64_t attemptId = 0;
    bool recorded = true; // a row is written and the comparison counted
    int32_t verdict = 0;  // RZres
    float score = 0.0f;   // RZscore
    QString overlay;      // over the video, shown at once
    QString progress;     // RzStatusPane3
    QString compareResult;
    QColor compareColor;
    VoiceClip clip = VoiceClip::Fail;
    QImage livePhoto;         // of a pass
    const char* journal = ""; // the journal's word for the outcome
};

// Shows and announces an ending on the station's screen; `message` is the recording's note for
// the operator (shown after a pass).
void showEnding(const AttemptEnding& ending, const QString& message, StationDisplay& display,
                VoicePlayer& voice);

// One verification attempt at a time, from the card laid down to its verdict: the one writer
// of AttemptState. The card tick feeds it the reader's events and judges the time-out, the frame
// tick what the camera and the engine saw, the head-turn check its progress; everything else
// reads view(). Time comes from an injected steady clock in milliseconds.
//
//   NoCard --card read--> CardRead --engine took the card--> Comparing --match, liveness on-->
//   Checking; Comparing/Checking --end--> Ended; Ended/CardRead --card gone--> NoCard.
//   The card going away while Comparing/Checking does not end the attempt (it runs out or passes);
//   a verdict reached without the card stays shown for kVerdictHoldTicks before NoCard.
class Attempt {
public:
    enum class Phase { NoCard, CardRead, Comparing, Checking, Ended };
    // What the card tick does to the card panel when no card answers.
    enum class CardGone { Nothing, ClearPanel, ShowIdle };

    static constexpr int32_t kMaxTicks = 10; // more card ticks than this end the attempt
    static constexpr int32_t kVerdictHoldTicks = 6;
    // The head-turn check's window is judged by its frames; without frames the card tick ends the
    // attempt this long after the window.
    static constexpr qint64 kCheckGraceMs = 1000;

    using SteadyClock = std::function<qint64()>;
    using EndHandler = std::function<void(const AttemptEnding&)>;

    explicit Attempt(SteadyClock clock);

    // Told of every ending; the station shows, counts, records and announces it.
    void setEndHandler(EndHandler handler) { onEnd_ = std::move(handler); }

    const AttemptState& view() const { return view_; }
    Phase phase() const { return phase_; }
    uint64_t id() const { return id_; }
    bool running() const { return phase_ == Phase::Comparing || phase_ == Phase::Checking; }
    std::optional<AttemptOutcome> outcome() const { return outcome_; }

    // Card tick.
    CardGone cardAbsent();
    void cardStillThere();
    void cardLaidDown(); // a running attempt whose card was taken away ends first
    void cardRead(const TIdCardRec& card);
    void cardPhotoRead(const QByteArray& bmp);
    void refuse(const QString& overlay); // a card read that starts no attempt
    void startComparing();
    void cardTickDone(); // blinks the prompt, counts the tick, judges the time-out

    // Frame tick and head-turn check.
    void faceSeen(const QByteArray& cropBmp);
    void frameUnusable();
    void cameraLost();
    void pass(float score, const QImage& livePhoto);
    void checkStarted(TurnDirection asked, qint64 windowMs);
    void checkProgress(bool turned, TurnDirection asked);
    void checkRefused(float bestScore);

    // The station ends.
    void shutDown();
    // Forgets the photos (start-up, shutdown).
    void clearPhotos();

private:
    void showOverlay(const QString& text);
    void end(AttemptOutcome outcome, float score, const QImage& livePhoto = {});

    SteadyClock clock_;
    EndHandler onEnd_;
    AttemptState view_;
    Phase phase_ = Phase::NoCard;
    uint64_t id_ = 0;
    std::optional<AttemptOutcome> outcome_;
    bool cardGone_ = false;   // taken away while the attempt ran
    bool cameraLost_ = false; // the camera failed while the attempt ran
    int32_t holdTicks_ = 0;   // card ticks the verdict has stood without a card
    qint64 checkEndMs_ = 0;   // the head-turn check's window ends
};

} // namespace qv
