// The head-turn check on landmark sequences of a synthetic head and of flat pictures of it.
#include "station/liveness_check.h"
#include "synthetic_head.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

using namespace qv;
using test::HeadPose;
using test::headView;
using test::pictureView;
using Verdict = LivenessCheck::Verdict;
using Failure = LivenessCheck::Failure;

namespace {

LivenessFrame noFace() {
    return {};
}

LivenessFrame twoFaces(LivenessFrame f) {
    f.faceCount = 2;
    return f;
}

// A head (or picture) at these yaw angles, one compared frame each.
std::vector<LivenessFrame> headTurn(std::initializer_list<double> yaws, bool flat = false) {
    std::vector<LivenessFrame> out;
    for (const double y : yaws)
        out.push_back(flat ? pictureView({.yaw = y}) : headView({.yaw = y}));
    return out;
}

struct Case {
    const char* name;
    TurnDirection asked;
    std::vector<LivenessFrame> frames; // the first is the matching frame that starts the check
    Verdict verdict;
    Failure failure;
};

// Feeds the frames 150 ms apart; a check still running at the end sees the last frame again
// once the window is over.
LivenessCheck run(const Case& c) {
    const LivenessCheck::Limits limits;
    LivenessCheck check(c.asked, c.frames.front(), 0, limits);
    qint64 now = 0;
    for (size_t i = 1; i < c.frames.size() && check.verdict() == Verdict::Running; ++i)
        check.step(c.frames[i], now += 150);
    if (check.verdict() == Verdict::Running)
        check.step(c.frames.back(), limits.windowMs + 1);
    return check;
}

} // namespace

TEST(NoseParallax, RealTurnsShowItFlatPicturesDoNot) {
    const double turn = LivenessCheck::Limits{}.turnParallax;
    const LivenessFrame front = headView({});
    EXPECT_GT(noseParallax(front.points, headView({.yaw = 15}).points), turn);
    EXPECT_LT(noseParallax(front.points, headView({.yaw = -15}).points), -turn);
    const LivenessFrame picture = pictureView({});
    const HeadPose flatPoses[] = {
        {.yaw = 45},
        {.yaw = -45},
        {.pitch = 30},
        {.pitch = -30},
        {.roll = 25},
        {.yaw = 35, .pitch = 20, .roll = 10},
        {.dx = 120, .dy = -60, .scale = 1.4},
        {.yaw = -40, .dx = -80, .scale = 0.6},
    };
    for (const HeadPose& p : flatPoses)
        EXPECT_LT(std::abs(noseParallax(picture.points, pictureView(p).points)), turn / 2)
            << "yaw " << p.yaw << " pitch " << p.pitch << " roll " << p.roll;
}

TEST(LivenessCheck, Sequences) {
    std::vector<Case> cases;
    cases.push_back({"real head turns left and back", TurnDirection::Left,
                     headTurn({0, 0, 8, 18, 25, 12, 2, 0}), Verdict::Passed, Failure::None});
    cases.push_back({"real head turns right and back", TurnDirection::Right,
                     headTurn({0, -10, -22, -10, -1}), Verdict::Passed, Failure::None});
    cases.push_back({"a quick turn seen on one compared frame", TurnDirection::Left,
                     headTurn({0, 20, 0}), Verdict::Passed, Failure::None});
    {
        auto f = headTurn({0, 10, 22, 10, 0});
        f.insert(f.begin() + 2, noFace()); // the detector missed the turned face once
        cases.push_back({"one frame without the face is borne", TurnDirection::Left, f,
                         Verdict::Passed, Failure::None});
    }
    {
        std::vector<LivenessFrame> f;
        for (int i = 0; i < 12; ++i) // a small card photo, waved, tilted and turned
            f.push_back(pictureView({.yaw = 40 * std::sin(i * 0.7),
                                     .pitch = 15 * std::sin(i * 1.1),
                                     .roll = 10 * std::sin(i * 0.5),
                                     .dx = 30 * std::sin(i * 0.9),
                                     .scale = 0.45}));
        cases.push_back({"card held up to the camera", TurnDirection::Left, f, Verdict::Failed,
                         Failure::NoTurn});
    }
    cases.push_back({"flat photo turned 45 degrees the asked way and back", TurnDirection::Left,
                     headTurn({0, 15, 30, 45, 30, 15, 0}, true), Verdict::Failed, Failure::NoTurn});
    cases.push_back({"flat photo turned the other way", TurnDirection::Right,
                     headTurn({0, 20, 45, 20, 0}, true), Verdict::Failed, Failure::NoTurn});
    {
        std::vector<LivenessFrame> f;
        for (int i = 0; i < 8; ++i)
            f.push_back(
                pictureView({.pitch = 30 * std::sin(i * 0.8), .roll = 20 * std::sin(i * 0.6)}));
        cases.push_back(
            {"flat photo tilted", TurnDirection::Right, f, Verdict::Failed, Failure::NoTurn});
    }
    {
        std::vector<LivenessFrame> f;
        for (int i = 0; i < 8; ++i)
            f.push_back(pictureView({.dx = 60 * std::sin(i * 0.7),
                                     .dy = 20 * std::sin(i * 1.0),
                                     .scale = 1 + 0.25 * std::sin(i * 0.5)}));
        cases.push_back({"flat photo moved and scaled", TurnDirection::Left, f, Verdict::Failed,
                         Failure::NoTurn});
    }
    {
        auto f = headTurn({0, 12});
        f.push_back(headView({.yaw = 25, .dx = 260})); // another face elsewhere in the picture
        f.push_back(headView({.yaw = 0, .dx = 260}));
        cases.push_back({"face swapped mid-turn, elsewhere", TurnDirection::Left, f,
                         Verdict::Failed, Failure::FaceJumped});
    }
    {
        auto f = headTurn({0, 12});
        f.push_back(headView({.yaw = 25}, 0.01f)); // another person in the same place
        f.push_back(headView({.yaw = 0}));
        cases.push_back({"face swapped mid-turn, in place", TurnDirection::Left, f, Verdict::Failed,
                         Failure::IdentityLost});
    }
    cases.push_back({"turned the wrong way", TurnDirection::Left, headTurn({0, -8, -20, 0, 20, 0}),
                     Verdict::Failed, Failure::WrongWay});
    cases.push_back({"turned before the prompt, still afterwards", TurnDirection::Left,
                     headTurn({25, 25, 25, 24, 25, 25}), Verdict::Failed, Failure::NoTurn});
    {
        auto f = headTurn({0, 20});
        f.push_back(headView({.yaw = 0}, 0.5f)); // frontal again, but below the threshold
        cases.push_back({"turned, no frontal match afterwards", TurnDirection::Left, f,
                         Verdict::Failed, Failure::NoFrontalMatch});
    }
    {
        auto f = headTurn({0, 10});
        f.push_back(twoFaces(headView({.yaw = 20})));
        cases.push_back({"a second face comes in", TurnDirection::Left, f, Verdict::Failed,
                         Failure::SeveralFaces});
    }
    {
        auto f = headTurn({0, 10});
        f.insert(f.end(), {noFace(), noFace(), noFace()});
        f.push_back(headView({.yaw = 25}));
        cases.push_back(
            {"the face leaves", TurnDirection::Left, f, Verdict::Failed, Failure::FaceLost});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LivenessCheck check = run(c);
        EXPECT_EQ(check.verdict(), c.verdict) << LivenessCheck::describe(check.failure())
                                              << ", best parallax " << check.bestParallax();
        EXPECT_EQ(check.failure(), c.failure) << LivenessCheck::describe(check.failure());
    }
}

TEST(LivenessCheck, WindowIsBoundedAndKeepsTheBestLikeness) {
    LivenessCheck check(TurnDirection::Right, headView({}, 0.9f), 1000, {});
    EXPECT_EQ(check.step(headView({}, 0.97f), 2000), Verdict::Running);
    EXPECT_EQ(check.step(headView({}, 0.93f), 1000 + check.limits().windowMs), Verdict::Running);
    EXPECT_EQ(check.step(headView({}, 0.93f), 1001 + check.limits().windowMs), Verdict::Failed);
    EXPECT_EQ(check.failure(), Failure::NoTurn);
    EXPECT_FLOAT_EQ(check.bestScore(), 0.97f);
    // Ended: later frames change nothing.
    EXPECT_EQ(check.step(headView({.yaw = -25}), 9000), Verdict::Failed);
    EXPECT_EQ(check.failure(), Failure::NoTurn);
}

// What the person is shown of the turn, frame by frame: thirds of the turn that counts in the
// asked direction, never falling back, full only once the turn counts; a turn the other way or
// a flat picture turned, tilted and moved never reaches "enough".
TEST(LivenessCheck, TurnGuideShowsOnlyMoreOrEnoughInTheAskedDirection) {
    const struct {
        const char* name;
        TurnDirection asked;
        std::vector<LivenessFrame> frames; // the first starts the check
        std::vector<int> steps;            // after each later frame
    } cases[] = {
        {"a head turning left a little at a time, back a little, then enough",
         TurnDirection::Left,
         headTurn({0, 2, 4, 7, 3, 9, 16, 0}),
         {0, 1, 2, 2, 2, 3, 3}},
        {"the same to the right",
         TurnDirection::Right,
         headTurn({0, -2, -4, -7, -3, -9, -16}),
         {0, 1, 2, 2, 2, 3}},
        {"a head turning the other way shows nothing",
         TurnDirection::Left,
         headTurn({0, -3, -6, -9}),
         {0, 0, 0}},
        {"a flat picture turned the asked way shows nothing",
         TurnDirection::Left,
         headTurn({0, 15, 30, 45, 30, 0}, true),
         {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LivenessCheck check(c.asked, c.frames.front(), 0, {});
        const TurnGuide atStart = check.guide();
        EXPECT_TRUE(atStart.shown);
        EXPECT_EQ(atStart.direction, c.asked);
        EXPECT_EQ(atStart.steps, 0);
        std::vector<int> seen;
        for (size_t i = 1; i < c.frames.size() && check.verdict() != Verdict::Failed; ++i) {
            check.step(c.frames[i], static_cast<qint64>(i) * 150);
            seen.push_back(check.guide().steps);
            EXPECT_EQ(check.guide().steps == TurnGuide::kSteps, check.turned()) << i;
        }
        EXPECT_EQ(seen, c.steps);
    }
}
