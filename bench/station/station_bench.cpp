// The frame tick outside and inside an attempt, and the time from the card tick that reads a
// card to the pass, with the real engine, the simulated reader and a demo video as camera.
// Run from anywhere: it works in the program folder, where the engine finds its files.
#include "station/camera.h"
#include "station/card_poller.h"
#include "station/card_reader.h"
#include "station/face_engine.h"
#include "station/frame_loop.h"
#include "support/null_display.h"
#include "support/scripted_prompter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>

using namespace qv;

namespace {

const QString kBin = QStringLiteral(QV_BIN_DIR);

// The station's own video panel proportions.
class NullDisplay final : public test::NullDisplay {
public:
    NullDisplay() : test::NullDisplay({820, 754}) {}
};

class NoVoice final : public VoicePlayer {
public:
    void play(VoiceClip) override {}
};

// One frame of a demo video, handed out again and again like a camera.
class StillCamera final : public FrameSource {
public:
    explicit StillCamera(const QString& video) {
        cv::VideoCapture cap(video.toStdString());
        for (int i = 0; i < 15; ++i)
            cap.read(frame_);
    }
    bool open() override { return !frame_.empty(); }
    bool read(cv::Mat& out) override {
        frame_.copyTo(out);
        return true;
    }
    void release() override {}

private:
    cv::Mat frame_;
};

struct Engine {
    test::ScriptedPrompter prompter;
    FaceEngine engine{{kBin, "quorvant", kBin}};
    bool ready = false;
    Engine() {
        QDir::setCurrent(kBin);
        ready = engine.LoadFaceEngine(prompter) && engine.initialise() == 0;
    }
    bool card(const QString& photo) {
        PixelBuffer pb;
        const QImage img = QImage(photo)
                               .scaled(102, 126, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_BGR888);
        return BitmapToPixelBuffer(img, pb) && engine.idCardFeature(pb) == 0;
    }
};

void BM_FrameTickIdle(benchmark::State& s) {
    StationState st;
    StationSettings settings;
    NullDisplay display;
    NoVoice voice;
    StillCamera camera(kBin + "/demo/ke-lin.avi");
    FrameLoop loop({st, settings, display, voice, camera, nullptr, {}});
    st.CameraOpen = true;
    st.OverlayText = "请出示身份证";
    st.OverlayVisible = true;
    for (auto _ : s)
        loop.tick();
}
BENCHMARK(BM_FrameTickIdle)->Unit(benchmark::kMillisecond);

void BM_FrameTickComparing(benchmark::State& s) {
    Engine e;
    if (!e.ready || !e.card(kBin + "/cards/he-peilan/photo.jpg")) {
        s.SkipWithError("engine not available");
        return;
    }
    StationState st;
    StationSettings settings;
    NullDisplay display;
    NoVoice voice;
    StillCamera camera(kBin + "/demo/ke-lin.avi"); // another person: the attempt goes on
    FrameLoop loop({st, settings, display, voice, camera, &e.engine, [] { return QString(); }});
    st.CameraOpen = true;
    for (auto _ : s) {
        st.Comparing = true;
        st.AttemptTicks = 0;
        loop.tick();
    }
}
BENCHMARK(BM_FrameTickComparing)->Unit(benchmark::kMillisecond);

// Card laid down, ticks as the timers run them (a card tick every fifth frame tick); the time
// from the start of the card tick that reads the card to the end of the frame tick that passes.
void BM_CardToPass(benchmark::State& s) {
    QTemporaryDir sim;
    qputenv("SDTAPI_SIM_DIR", sim.path().toUtf8());
    auto simulate = [](const QStringList& args) {
        QProcess p;
        p.start(kBin + "/reader-sim", args);
        p.waitForFinished(10000);
    };
    Engine e;
    if (!e.ready) {
        s.SkipWithError("engine not available");
        return;
    }
    StationState st;
    StationSettings settings;
    NullDisplay display;
    NoVoice voice;
    CardReader reader(e.prompter, kBin);
    StartCardReader(reader, st);
    Camera camera(kBin + "/demo/ke-lin.avi");
    st.CameraOpen = camera.open();
    st.EngineReady = true;
    CardPoller poller({st,
                       settings,
                       display,
                       voice,
                       e.prompter,
                       reader,
                       &e.engine,
                       QCoreApplication::applicationDirPath(),
                       {}});
    FrameLoop loop({st, settings, display, voice, camera, &e.engine, [] { return QString(); }});
    int frameTicks = 0;
    for (auto _ : s) {
        s.PauseTiming();
        simulate({"remove"});
        poller.tick();
        simulate({"place", kBin + "/cards/ke-lin"});
        s.ResumeTiming();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 200; ++i) {
            if (i % 5 == 0)
                poller.tick();
            loop.tick();
            ++frameTicks;
            if (st.CardRead && !st.Comparing && st.CurrentCard.RZres == 1)
                break;
        }
        s.SetIterationTime(static_cast<double>(t.nsecsElapsed()) / 1e9);
    }
    s.counters["frame_ticks"] = benchmark::Counter(frameTicks, benchmark::Counter::kAvgIterations);
}
// Real time of the ticks' work, without the 100 ms waits between timer ticks.
BENCHMARK(BM_CardToPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
