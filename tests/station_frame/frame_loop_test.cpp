#include "station/camera.h"
#include "station/frame_loop.h"
#include "support/null_display.h"
#include "support/station_parts.h"
#include "synthetic_head.h"

#include <QBuffer>
#include <QStringList>
#include <deque>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

using namespace qv;

TEST(Viewport, KeepsPanelProportions) {
    // Worked example for the third case: the panel is 820/754, so the width is 480·820/754 = 522.0
    // and x = (640−522)/2 = 59. In the last case 720·901/754 = 860.4 must become 860, giving x =
    // 210.
    const struct {
        int w, h;
        QSize panel;
        QRect expected;
    } cases[] = {
        {640, 480, {800, 400}, {0, 80, 640, 320}},   // frame narrower: cut top and bottom
        {640, 480, {400, 600}, {160, 0, 320, 480}},  // frame wider: cut left and right
        {640, 480, {820, 754}, {59, 0, 522, 480}},   // the station's own panel
        {640, 480, {640, 480}, {0, 0, 640, 480}},    // same proportions
        {1280, 720, {901, 754}, {210, 0, 860, 720}}, // Trunc, not round
    };
    for (const auto& c : cases) {
        const QRect v = computeViewport(c.w, c.h, c.panel);
        EXPECT_EQ(v, c.expected) << c.w << "x" << c.h << " in " << c.panel.width() << "x"
                                 << c.panel.height();
    }
    // Both expected heights are the viewport height times 9/16: 480 gives 270 and 320 gives 180.
    EXPECT_EQ(livePhotoHeight({0, 0, 640, 480}), 270);
    EXPECT_EQ(livePhotoHeight({0, 80, 640, 320}), 180);
}

TEST(FrameConversion, BgrGreyAndBottomUp) {
    // Each pixel encodes its position as blue = x, green = y and red = 10y + x, so every expected
    // byte below can be traced back to a frame coordinate.
    cv::Mat bgr(4, 6, CV_8UC3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x), uchar(y), uchar(10 * y + x));
    const QImage a = frameToBitmap(bgr, {1, 1, 4, 2});
    ASSERT_EQ(a.size(), QSize(4, 2));
    ASSERT_EQ(a.format(), QImage::Format_BGR888);
    // Row 0 of the bitmap is frame row 1; bytes stay blue, green, red.
    EXPECT_EQ(a.constScanLine(0)[0], 1);
    EXPECT_EQ(a.constScanLine(0)[1], 1);
    EXPECT_EQ(a.constScanLine(0)[2], 11);
    // Bitmap (3,1) in the crop at (1,1) is frame x = 4, y = 2: blue 4, green 2, red 24.
    EXPECT_EQ(a.pixelColor(3, 1), QColor(24, 2, 4)); // red 24, green 2, blue 4

    const QImage up = frameToBitmap(bgr, {0, 0, 6, 4}, /*bottomUp=*/true);
    // With bottomUp the first scan line is frame row 3, whose green byte is its row number.
    EXPECT_EQ(up.constScanLine(0)[1], 3); // the last stored row comes first

    cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(77));
    grey.at<uchar>(1, 1) = 200;
    const QImage g = frameToBitmap(grey, {0, 0, 2, 2});
    EXPECT_EQ(g.pixelColor(0, 0), QColor(77, 77, 77));
    EXPECT_EQ(g.pixelColor(1, 1), QColor(200, 200, 200));

    // An empty frame and a 16-bit frame both yield a null image instead of a bitmap.
    EXPECT_TRUE(frameToBitmap(cv::Mat(), {0, 0, 2, 2}).isNull());
    EXPECT_TRUE(frameToBitmap(cv::Mat(2, 2, CV_16UC3), {0, 0, 2, 2}).isNull());
}

TEST(FaceCrop, MarginsCutAtTheBorder) {
    // For a 100×120 box the crop widens by 10 on each side and by 20 above and below. Here that
    // gives (90, 100) with size 120×160.
    EXPECT_EQ(faceCropRect({1, 100, 120, 200, 240}, 640, 480), QRect(90, 100, 120, 160));
    // Near the top-left corner and the bottom-right corner.
    EXPECT_EQ(faceCropRect({1, 5, 5, 105, 125}, 640, 480), QRect(0, 0, 115, 145));
    // The box is 80×80, so the margins are 8 sideways and 13 vertically. That gives 552 and 387,
    // and the right and bottom edges are cut to the 640×480 frame, leaving 88×93.
    EXPECT_EQ(faceCropRect({1, 560, 400, 640, 480}, 640, 480), QRect(552, 387, 88, 93));
}

TEST(scorePercent, FromTheSingleScoreHalvesToEven) {
    EXPECT_EQ(scorePercent(0.82499999f), 82);
    EXPECT_EQ(scorePercent(0.825f), 82); // stored as 0.824999988...
    EXPECT_EQ(scorePercent(0.835f), 83);
    EXPECT_EQ(scorePercent(0.5f), 50);
    EXPECT_EQ(scorePercent(1.0f), 100);
}

namespace {

class ScriptedCamera final : public FrameSource {
public:
    bool available = true;
    bool throws = false; // OpenCV's own way of failing
    cv::Mat frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    int opens = 0;
    bool open() override {
        ++opens;
        if (throws)
            throw cv::Exception(cv::Error::StsError, "damaged", "open", __FILE__, __LINE__);
        return available;
    }
    // A copy of one fixed 640×480 BGR frame is handed out on each successful read.
    bool read(cv::Mat& out) override {
        if (throws)
            throw cv::Exception(cv::Error::StsError, "damaged", "read", __FILE__, __LINE__);
        if (!available)
            return false;
        frame.copyTo(out);
        return true;
    }
    void release() override {}
};

// The device journal lines written while it lives.
class DeviceJournal {
public:
    // The message handler is a captureless lambda because `qInstallMessageHandler` takes a plain
    // function pointer. That is why the lines live in a function-local static, which is cleared on
    // each construction.
    DeviceJournal() {
        lines_().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& ctx, const QString& text) {
                // Only non-debug messages of the device category are kept, so `count` sees journal
                // lines and not debug chatter.
                if (type != QtDebugMsg && QByteArray(ctx.category) == "quorvant.device")
                    lines_().append(text);
            });
    }
    // Restoring the previous handler keeps a later journal or the default logging unaffected.
    ~DeviceJournal() { qInstallMessageHandler(previous_); }
    QStringList lines() const { return lines_(); }
    int count(const QString& part) const { return lines_().filter(part).size(); }

private:
    static QStringList& lines_() {
        static QStringList l;
        return l;
    }
    QtMessageHandler previous_ = nullptr;
};

class ScriptedEngine final : public ComparisonEngine {
public:
    FaceBox face{1, 200, 100, 440, 400};
    float score = 0.9f;
    int faceCalls = 0;
    int idCardFeature(const PixelBuffer&) override { return 0; }
    int faceFeature(const PixelBuffer& frame, FaceBox& out) override {
        ++faceCalls;
        // The loop must hand the engine 24-bit pixels, the BGR frame without padding to 32 bits.
        EXPECT_EQ(frame.BitsPerPixel, 24);
        out = face;
        return 0;
    }
    int compare(float threshold, float& s, int32_t& result) override {
        s = score;
        result = score >= threshold ? 1 : 0;
        return 0;
    }
};

class RecordingDisplay final : public test::NullDisplay {
public:
    QString progress, resultMessage, compare;
    QColor compareColor;
    QImage livePhoto, lastFrame;
    int livePhotoHeight = -1;
    void setProgressText(const QString& t) override { progress = t; }
    void setResultMessageText(const QString& t) override { resultMessage = t; }
    void setCompareResult(const QString& t, const QColor& c) override {
        compare = t;
        compareColor = c;
    }
    void showFrame(const QImage& f) override { lastFrame = f; }
    std::vector<TurnGuide> guides; // each change
    // Only changes are recorded, so repeated identical guides from successive ticks collapse into
    // one entry.
    void showTurnGuide(const TurnGuide& g) override {
        if (guides.empty() || guides.back() != g)
            guides.push_back(g);
    }
    void showLivePhoto(const QImage& p) override { livePhoto = p; }
    void setLivePhotoHeight(int h) override { livePhotoHeight = h; }
};

class CountingVoice final : public VoicePlayer {
public:
    std::vector<VoiceClip> played;
    void play(VoiceClip c) override { played.push_back(c); }
};

// Carries out every ending as the station does, the recording replaced by a list.
struct Endings {
    std::vector<TIdCardRec> recorded;
    QByteArray recordedFace;
    std::vector<AttemptOutcome> outcomes;
    int64_t ComparisonCount = 0;

    void attach(test::StationParts& state, RecordingDisplay& display, CountingVoice& voice) {
        // Every ending adds its outcome. Only recorded endings copy the current card and face
        // photo, bump the count and show the ending with the "recorded" result message.
        state.attempt.setEndHandler([this, &state, &display, &voice](const AttemptEnding& e) {
            outcomes.push_back(e.outcome);
            if (!e.recorded)
                return;
            ++ComparisonCount;
            recorded.push_back(state.view().CurrentCard);
            recordedFace = state.view().FacePhotoStream;
            showEnding(e, QStringLiteral("recorded"), display, voice);
        });
    }
};

struct LoopFixture {
    test::StationParts state;
    StationSettings settings;
    RecordingDisplay display;
    CountingVoice voice;
    ScriptedCamera camera;
    ScriptedEngine engine;
    Endings endings;
    std::vector<TIdCardRec>& recorded = endings.recorded;
    QByteArray& recordedFace = endings.recordedFace;
    qint64& steadyMs = state.steadyMs;
    // Members are built in declaration order, so `loop` must stay after every member it refers to;
    // `steadyMs` aliases `state.steadyMs` for the clock lambda.
    FrameLoop loop{{state.attempt, state,
                    [this] { return StationActivity::of(state.view(), state); }, settings, display,
                    voice, camera, &engine, [this] { return steadyMs; }}};

    // Passing false leaves the camera open but starts no attempt, for tests of camera and overlay
    // behaviour outside a comparison.
    explicit LoopFixture(bool attempt = true) {
        endings.attach(state, display, voice);
        state.CameraOpen = true;
        if (attempt)
            state.startAttempt();
    }
};

} // namespace

TEST(FrameLoop, PassShowsRecordsAndAnnounces) {
    LoopFixture f;
    // One tick suffices: the first frame already holds one face scoring 0.9.
    ASSERT_TRUE(f.loop.tick());
    EXPECT_FALSE(f.state.view().Comparing);
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.recorded[0].RZres, 1);
    EXPECT_FLOAT_EQ(f.recorded[0].RZscore, 0.9f);
    EXPECT_EQ(f.endings.ComparisonCount, 1);
    // 90% comes from the 0.9 score through `scorePercent`.
    EXPECT_EQ(f.display.compare, "核验通过(90%)");
    EXPECT_EQ(f.display.compareColor, QColor(0, 128, 0));
    EXPECT_TRUE(f.display.progress.startsWith("核验用时：0.")) << f.display.progress.toStdString();
    EXPECT_TRUE(f.display.progress.endsWith("秒"));
    EXPECT_EQ(f.display.resultMessage, "recorded");
    EXPECT_EQ(f.display.livePhoto.size(), QSize(640, 480));
    EXPECT_EQ(f.display.livePhotoHeight, 270);
    EXPECT_EQ(f.state.view().OverlayText, "核验通过 请取走证件");
    EXPECT_EQ(f.voice.played, std::vector<VoiceClip>{VoiceClip::Pass});
    // The face crop went to the record as a BMP of the widened rectangle.
    QImage crop;
    ASSERT_TRUE(crop.loadFromData(f.recordedFace, "BMP"));
    // The 240×300 face box widens by 24 on each side and 50 above and below, giving 288×400.
    EXPECT_EQ(crop.size(), QSize(288, 400));

    // Attempt over: later frames do not compare again.
    f.loop.tick();
    EXPECT_EQ(f.engine.faceCalls, 1);
}

TEST(FrameLoop, TimeOutRecordsFailWithLastFace) {
    LoopFixture f;
    // The 0.5 score is below the threshold, so the attempt stays open after the first frame.
    f.engine.score = 0.5f; // a face, but not the holder
    f.loop.tick();
    EXPECT_TRUE(f.state.view().Comparing);
    EXPECT_TRUE(f.recorded.empty());

    // Once two faces are reported, no further crop is taken, so the photo recorded at the end is
    // still the crop from the one-face frame.
    f.engine.face.FaceCount = 2; // later frames see two persons: no crop, no compare
    f.state.cardTicks(10);
    f.loop.tick();
    EXPECT_TRUE(f.state.view().Comparing) << "ten card ticks are not yet too many";
    f.state.cardTicks(1);
    // The eleventh card tick ends the attempt by time-out. The fail record has score 0, not the
    // 0.5 seen.
    EXPECT_FALSE(f.state.view().Comparing);
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.recorded[0].RZres, 0);
    EXPECT_EQ(f.recorded[0].RZscore, 0.0f);
    EXPECT_FALSE(f.recordedFace.isEmpty()); // the crop of the one-face frame
    EXPECT_EQ(f.display.compare, "核验失败");
    EXPECT_EQ(f.display.compareColor, QColor(255, 0, 0));
    EXPECT_EQ(f.display.progress, "等待超时");
    EXPECT_EQ(f.state.view().OverlayText, "请取走身份证件");
    EXPECT_TRUE(f.state.view().OverlayVisible);
    EXPECT_EQ(f.endings.ComparisonCount, 1);
    EXPECT_EQ(f.voice.played, std::vector<VoiceClip>{VoiceClip::Fail});
}

TEST(FrameLoop, NoFaceEverGivesFailWithoutPhoto) {
    LoopFixture f;
    f.engine.face.FaceCount = 0;
    // Twelve frame and card ticks carry the attempt past its eleven-tick limit with no face ever
    // reported.
    for (int tick = 0; tick <= 11; ++tick) {
        f.loop.tick();
        f.state.cardTicks(1);
    }
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_TRUE(f.recordedFace.isEmpty());
}

TEST(FrameLoop, CameraLostMidAttemptEndsItAtTheTimeOutAndSaysSo) {
    LoopFixture f;
    f.engine.score = 0.5f;
    f.loop.tick(); // one frame with a face, then the camera goes
    f.camera.available = false;
    // Eleven card ticks with no frames: the attempt ends at the usual time-out, but its outcome is
    // `CameraLost`, not a plain failure.
    for (int i = 0; i < 11; ++i) {
        f.loop.tick();
        f.steadyMs += 500;
        f.state.cardTicks(1);
    }
    EXPECT_FALSE(f.state.CameraOpen);
    EXPECT_EQ(f.endings.outcomes, std::vector<AttemptOutcome>{AttemptOutcome::CameraLost});
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.recorded[0].RZres, 0);
    EXPECT_EQ(f.display.progress, "摄像头故障");
    EXPECT_EQ(f.display.compare, "核验失败");
    EXPECT_EQ(f.voice.played, std::vector<VoiceClip>{VoiceClip::Fail});

    // Without frames the video turns dark and carries the verdict while it blinks on.
    f.display.lastFrame = {};
    // The overlay blinks; one card tick turns it on when it is off, so the next tick draws the
    // verdict.
    if (!f.state.view().OverlayVisible)
        f.state.attempt.cardTickDone();
    f.loop.tick();
    ASSERT_EQ(f.display.lastFrame.size(), QSize(640, 480));
    // With no frame to show, a black 640×480 frame is displayed instead, still carrying the
    // overlay text.
    EXPECT_EQ(f.display.lastFrame.pixelColor(600, 400), QColor(Qt::black));
    EXPECT_EQ(f.state.view().OverlayText, "摄像头故障 请取走证件");

    // The station goes on retrying the camera; back, it shows video again.
    f.camera.available = true;
    // The clock is advanced by the retry interval so that the next ticks try the camera again. The
    // recorded count stays 1, so a returning camera does not start a new comparison.
    f.steadyMs += FrameLoop::kCameraRetryMs;
    f.loop.tick();
    f.loop.tick();
    EXPECT_TRUE(f.state.CameraOpen);
    EXPECT_NE(f.display.lastFrame.pixelColor(600, 400), QColor(Qt::black));
    EXPECT_EQ(f.recorded.size(), 1u);

    f.state.recordsPageShown = true;
    // With the records page up, `tick` reports doing nothing.
    EXPECT_FALSE(f.loop.tick()) << "nothing is done while the records page is shown";
}

TEST(FrameLoop, CameraFaultsAreALostCameraRetriedEveryTwoSecondsAndLoggedOnce) {
    // A camera that returns no frame and one whose OpenCV calls throw must be handled identically.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "OpenCV throws" : "no frame");
        LoopFixture f(false);
        DeviceJournal journal;
        f.loop.tick();
        ASSERT_FALSE(f.display.lastFrame.isNull());

        f.camera.available = false;
        f.camera.throws = throws;
        f.display.lastFrame = {};
        // Ten seconds of 100 ms ticks.
        for (int i = 0; i < 100; ++i) {
            ASSERT_NO_THROW(f.loop.tick());
            f.steadyMs += 100;
        }
        EXPECT_FALSE(f.state.CameraOpen);
        EXPECT_TRUE(f.display.lastFrame.isNull());
        EXPECT_EQ(f.camera.opens, 4) << "one try per two seconds";
        // The loss is journalled once however many retries fail; the return is journalled like the
        // first start.
        EXPECT_EQ(journal.count("camera lost"), 1) << journal.lines().join('\n').toStdString();

        f.camera.available = true;
        f.camera.throws = false;
        for (int i = 0; i < 30; ++i) {
            f.loop.tick();
            f.steadyMs += 100;
        }
        EXPECT_TRUE(f.state.CameraOpen);
        EXPECT_FALSE(f.display.lastFrame.isNull());
        EXPECT_EQ(journal.count("camera lost"), 1);
        EXPECT_EQ(journal.count("camera delivers frames"), 2) << "at the start and on return";
    }
}

TEST(FrameLoop, OverlayDrawnOnlyWhileVisible) {
    LoopFixture f(false);
    // `cardAbsent` sets the prompt with the overlay blinked off, so the first tick draws a plain
    // frame. `cardTickDone` blinks it on for the second tick.
    f.state.attempt.cardAbsent(); // asks for a card, blinked off
    ASSERT_EQ(f.state.view().OverlayText, "请出示身份证");
    ASSERT_FALSE(f.state.view().OverlayVisible);
    f.loop.tick();
    const QImage plain = f.display.lastFrame;
    f.state.attempt.cardTickDone();
    f.loop.tick();
    const QImage marked = f.display.lastFrame;
    ASSERT_EQ(plain.size(), marked.size());
    EXPECT_NE(plain, marked);
    // Blue text near (4, 8); the rest of the frame is untouched.
    bool blue = false;
    for (int y = 8; y < 30 && !blue; ++y)
        for (int x = 4; x < 120 && !blue; ++x)
            blue = marked.pixelColor(x, y) == QColor(0, 0, 255);
    EXPECT_TRUE(blue);
    // A pixel far from the text must be the same in both frames.
    EXPECT_EQ(marked.pixelColor(600, 400), plain.pixelColor(600, 400));
}

namespace {

// An engine with landmarks that plays a scripted sequence of views, one per compared frame; the
// last view stays once the script is over.
class TurningEngine final : public ComparisonEngine {
public:
    std::vector<LivenessFrame> script;
    size_t next = 0;
    LivenessFrame current;
    int faceCalls = 0;
    int idCardFeature(const PixelBuffer&) override { return 0; }
    int faceFeature(const PixelBuffer&, FaceBox& out) override {
        ++faceCalls;
        // Past the end of the script the last view repeats, because the index is clamped to the
        // final entry.
        current = script.at(std::min(next++, script.size() - 1));
        // `QRect::right()` and `bottom()` are inclusive, so 1 is added to give the exclusive edges
        // the face box expects.
        out = {current.faceCount, current.box.left(), current.box.top(), current.box.right() + 1,
               current.box.bottom() + 1};
        // One face succeeds; no face and several faces give distinct nonzero codes.
        return current.faceCount == 1 ? 0 : (current.faceCount == 0 ? 6 : 7);
    }
    int compare(float threshold, float& s, int32_t& result) override {
        s = current.score;
        result = s >= threshold ? 1 : 0;
        return 0;
    }
    bool providesLandmarks() const override { return true; }
    int faceLandmarks(FaceLandmarks& points) override {
        points = current.points;
        // Views without landmarks report a nonzero code, so the liveness check gets no points for
        // that frame.
        return current.hasLandmarks ? 0 : 9;
    }
};

struct TurnFixture {
    test::StationParts state;
    StationSettings settings;
    RecordingDisplay display;
    CountingVoice voice;
    ScriptedCamera camera;
    TurningEngine engine;
    Endings endings;
    std::vector<TIdCardRec>& recorded = endings.recorded;
    QStringList overlays;
    qint64& steadyMs = state.steadyMs;
    FrameLoop loop{{state.attempt, state,
                    [this] { return StationActivity::of(state.view(), state); }, settings, display,
                    voice, camera, &engine, [this] { return steadyMs; },
                    [] { return TurnDirection::Left; }}};

    TurnFixture() {
        endings.attach(state, display, voice);
        state.CameraOpen = true;
        state.startAttempt();
    }
    // Frame ticks 150 ms apart, a card tick every 500 ms (it counts the attempt's ticks), until
    // the attempt ends; the number of frame ticks.
    int runAttempt() {
        for (int i = 1; i <= 200; ++i) {
            // With steps of 150 ms the clock reads 0, 600, 1050, 1500… at the first tick of each
            // 500 ms window. So exactly one card tick falls in each window. The end is checked
            // both before and after the frame tick, so the returned count is the tick that ended
            // it; -1 means 200 ticks passed without an end.
            if (steadyMs % 500 < 150)
                state.cardTicks(1);
            if (!state.view().Comparing)
                return i;
            loop.tick();
            overlays << state.view().OverlayText;
            steadyMs += 150;
            if (!state.view().Comparing)
                return i;
        }
        return -1;
    }
};

// Flat views model a picture, whose scale can shrink it as with a held-up card. Other views model
// a turning head.
std::vector<LivenessFrame> views(std::initializer_list<double> yaws, bool flat, double scale = 1) {
    std::vector<LivenessFrame> out;
    for (const double y : yaws)
        out.push_back(flat ? test::pictureView({.yaw = y, .scale = scale})
                           : test::headView({.yaw = y}));
    return out;
}

} // namespace

TEST(FrameLoopLiveness, Outcomes) {
    const struct Case {
        const char* name;
        bool liveness;
        std::vector<LivenessFrame> script;
        int32_t result;
        QString progress, overlay;
        std::vector<VoiceClip> voice;
    } cases[] = {
        {"a real head turn passes",
         true,
         views({0, 0, 10, 22, 10, 0}, false),
         1,
         "核验用时：",
         "核验通过 请取走证件",
         {VoiceClip::TurnLeft, VoiceClip::Look, VoiceClip::Pass}},
        {"a card held up is refused",
         true,
         views({0, 20, 40, 20, 0, -20, -40, 0}, true, 0.45),
         0,
         "活体检测未通过",
         "活体检测未通过 请取走证件",
         {VoiceClip::TurnLeft, VoiceClip::Fail}},
        {"a flat photo turned the asked way is refused",
         true,
         views({0, 15, 30, 45, 30, 0}, true),
         0,
         "活体检测未通过",
         "活体检测未通过 请取走证件",
         {VoiceClip::TurnLeft, VoiceClip::Fail}},
        {"check off: the first match passes as ever",
         false,
         views({0, 20, 40}, true),
         1,
         "核验用时：",
         "核验通过 请取走证件",
         {VoiceClip::Pass}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnFixture f;
        f.settings.liveness = c.liveness;
        f.engine.script = c.script;
        const int ticks = f.runAttempt();
        ASSERT_GT(ticks, 0);
        ASSERT_EQ(f.recorded.size(), 1u);
        EXPECT_EQ(f.recorded[0].RZres, c.result);
        // A refused check keeps the best likeness seen, as a record of what matched.
        EXPECT_FLOAT_EQ(f.recorded[0].RZscore, 0.95f);
        EXPECT_TRUE(f.display.progress.startsWith(c.progress)) << f.display.progress.toStdString();
        EXPECT_EQ(f.display.compare, c.result ? "核验通过(95%)" : "核验失败");
        EXPECT_EQ(f.state.view().OverlayText, c.overlay);
        EXPECT_EQ(f.voice.played, c.voice);
        EXPECT_EQ(f.endings.ComparisonCount, 1);
        // The turn guide stood over the video while the check ran, in the asked direction; it
        // reached "enough" only for the turn that passed, and went with the check.
        int furthest = -1;
        for (const TurnGuide& g : f.display.guides)
            if (g.shown) {
                EXPECT_EQ(g.direction, TurnDirection::Left);
                furthest = std::max(furthest, g.steps);
            }
        // No guide is shown with liveness off (-1); a passing turn reaches `kSteps`; the refused
        // flat views never advance it (0).
        EXPECT_EQ(furthest, !c.liveness ? -1 : c.result ? TurnGuide::kSteps : 0);
        ASSERT_FALSE(f.display.guides.empty());
        EXPECT_FALSE(f.display.guides.back().shown);
        if (c.liveness) { // the prompt stood over the video while the check ran
            EXPECT_TRUE(f.overlays.contains("请缓慢向左转头"));
            // After the turn, and only then, the person is told to face the camera again.
            const qsizetype prompt = f.overlays.indexOf("请缓慢向左转头");
            // "Face the camera" must follow the turn prompt exactly when the check passes.
            EXPECT_EQ(f.overlays.indexOf("请正视相机", prompt) > prompt, c.result == 1);
        } else {
            // With liveness off, the first matching frame ends the attempt, so the engine is
            // called once.
            EXPECT_EQ(f.engine.faceCalls, 1);
        }
        // A refusal comes once the check's window is over, well inside ten seconds.
        if (!c.result) {
            // A 300 ms slack covers the two frame ticks between the window's end and the tick that
            // notices it.
            EXPECT_LE(ticks * 150, LivenessCheck::Limits{}.windowMs + 300);
        }
    }
}

TEST(FrameLoopLiveness, TheWindowReplacesTheCardTicksTimeOutAndTheAttemptStaysBounded) {
    TurnFixture f;
    f.engine.script = views({0}, true);
    // Ten card ticks leave the attempt one tick short of its time-out, so the check starts at the
    // last moment.
    f.state.cardTicks(10); // the first match comes at the last moment of the attempt
    f.loop.tick();
    ASSERT_NE(f.loop.livenessCheck(), nullptr);
    // This eleventh card tick would normally end the attempt, but the running check keeps it open
    // until its window passes.
    f.state.cardTicks(1);
    f.steadyMs += 150;
    f.loop.tick();
    EXPECT_TRUE(f.state.view().Comparing) << "the check runs past the usual time-out";
    f.steadyMs += LivenessCheck::Limits{}.windowMs;
    f.loop.tick();
    EXPECT_FALSE(f.state.view().Comparing);
    EXPECT_EQ(f.display.progress, "活体检测未通过");
}

TEST(FrameLoopLiveness, EngineWithoutLandmarksPassesAsEver) {
    // `ScriptedEngine` does not override `providesLandmarks`, so with liveness on the first match
    // still passes at once.
    LoopFixture f; // its engine cannot tell landmarks
    ASSERT_TRUE(f.settings.liveness);
    f.loop.tick();
    EXPECT_FALSE(f.state.view().Comparing);
    ASSERT_EQ(f.recorded.size(), 1u);
    EXPECT_EQ(f.recorded[0].RZres, 1);
    EXPECT_EQ(f.voice.played, std::vector<VoiceClip>{VoiceClip::Pass});
}

TEST(FrameLoopLiveness, ANewCardLeavesTheCheckBehind) {
    TurnFixture f;
    f.engine.script = views({0, 0}, false);
    f.loop.tick();
    ASSERT_NE(f.loop.livenessCheck(), nullptr);
    // The card taken away and another laid down: the first attempt ends, the next begins.
    f.state.attempt.cardAbsent();
    f.state.startAttempt();
    f.steadyMs += 150;
    f.loop.tick();
    // The new card's first match starts a check of its own.
    ASSERT_NE(f.loop.livenessCheck(), nullptr);
    EXPECT_EQ(f.endings.outcomes, std::vector<AttemptOutcome>{AttemptOutcome::CardRemoved});
    // The second `TurnLeft` shows that the new attempt's check began afresh.
    EXPECT_EQ(f.voice.played,
              (std::vector<VoiceClip>{VoiceClip::TurnLeft, VoiceClip::Fail, VoiceClip::TurnLeft}));
}
