#pragma once

#include "comparison_engine.h"

#include <QRect>
#include <QString>
#include <cstdint>

namespace qv {

// The way the person is asked to turn, in the person's own terms: "left" is the person's left,
// the right-hand side of an unmirrored camera picture.
enum class TurnDirection { Left, Right };

// How far the nose has moved sideways against the flat frame of the face's outline between a
// reference and a later view of the same face, as a fraction of the face's width; positive
// towards the picture's right. A flat picture moved, scaled, tilted or turned in any way keeps
// its nose where the outline predicts (an affine map of the plane, to the precision of the
// landmarks); a real head turning shows the nose, which stands out of the face, moving against
// its outline.
double noseParallax(const FaceLandmarks& reference, const FaceLandmarks& now);
// The same against a plane seen in perspective: the outline's homography instead of its affine
// map, so that a picture held close and turned far does not show parallax either.
double noseParallaxProjective(const FaceLandmarks& reference, const FaceLandmarks& now);
// The simple yaw figure (x30 - x1) / (x15 - x1): where the nose tip lies between the jaw's two
// sides, 0.5 facing the camera. Kept for measurements; a tilted picture moves it.
double yawRatio(const FaceLandmarks& points);
// Share of the smaller box covered by the two boxes' intersection (0 when apart).
double boxOverlap(const QRect& a, const QRect& b);

// What the person is shown of their turn while the check runs: the asked way and how far the
// head has turned toward what counts, in a few coarse steps (kSteps: enough).
struct TurnGuide {
    static constexpr int kSteps = 3;
    bool shown = false;
    TurnDirection direction = TurnDirection::Left;
    int steps = 0;
    bool operator==(const TurnGuide&) const = default;
};

// What one compared frame of an attempt showed.
struct LivenessFrame {
    int32_t faceCount = 0; // faces found in the frame
    QRect box;             // the largest face
    bool hasLandmarks = false;
    FaceLandmarks points; // of the one face, when hasLandmarks
    bool compared = false;
    float score = 0.0f; // against the card, when compared
};

// The active check of one attempt: started on the first frame that matched the card, it asks for
// a head turn and follows the face until it passes or fails. Plain logic: the caller feeds every
// compared frame with a steady time in milliseconds.
class LivenessCheck {
public:
    enum class Verdict { Running, Passed, Failed };
    enum class Failure {
        None,
        FaceLost,      // no face for more frames than allowed
        SeveralFaces,  // a second face came into the picture
        FaceJumped,    // the face's box does not overlap the previous one: another face
        IdentityLost,  // a tracked face far below the card's likeness: another person
        WrongWay,      // turned the other way
        NoTurn,        // the window ended without a turn with parallax
        NoFrontalMatch // turned, but no frontal frame matched the card afterwards
    };

    // From bench/liveness: flat pictures moved, tilted and turned up to 45 degrees at 25 cm
    // reached at most 0.060 (p99 0.047); the most-turned ORL picture of a person a median of
    // 0.089; the same picture seen again 0.007 at most.
    struct Limits {
        qint64 windowMs = 4500;        // from the prompt to the end of the check
        double turnParallax = 0.065;   // |parallax| that counts as a turn
        double frontalParallax = 0.03; // |parallax| of a frame that counts as frontal again
        double minOverlap = 0.3;       // of consecutive boxes
        int maxMissedFrames = 2;       // consecutive frames without the face
        float identityFloor = 0.05f;   // a tracked face scoring lower is another person
        float threshold = 0.82f;       // the attempt's own threshold
    };

    LivenessCheck(TurnDirection asked, const LivenessFrame& matched, qint64 nowMs, Limits limits);

    Verdict step(const LivenessFrame& frame, qint64 nowMs);

    TurnDirection asked() const { return asked_; }
    Verdict verdict() const { return verdict_; }
    Failure failure() const { return failure_; }
    bool turned() const { return turned_; }
    // The parallax seen furthest in the asked direction (signed: positive is that direction).
    double bestParallax() const { return bestParallax_; }
    // How far the head has turned toward the turn that counts, for the person to see: thirds
    // of it, the furthest reached so far (it never falls back), full once the turn counts.
    // Coarse and monotone on purpose: a picture waved in front of the camera learns from it
    // no more than "more" or "enough", and cannot feel its way by moving to and fro.
    TurnGuide guide() const;
    // The highest likeness seen since the check began (for the record of a refused check).
    float bestScore() const { return bestScore_; }
    const Limits& limits() const { return limits_; }

    // For the journal: which condition failed.
    static const char* describe(Failure failure);

private:
    Verdict fail(Failure failure);

    TurnDirection asked_;
    Limits limits_;
    qint64 startMs_;
    FaceLandmarks reference_;
    QRect lastBox_;
    int missed_ = 0;
    bool turned_ = false;
    double bestParallax_ = 0.0;
    float bestScore_ = 0.0f;
    Verdict verdict_ = Verdict::Running;
    Failure failure_ = Failure::None;
};

} // namespace qv
