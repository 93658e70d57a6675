// The frame tick outside and inside an attempt, and the time from the card tick that reads a
// card to the pass, on the station as the program builds it: the real engine, the simulated
// reader, a demo video as camera and the encrypted records file.
#include "station/camera.h"
#include "station/face_engine.h"
#include "station/frame_loop.h"
#include "support/null_display.h"
#include "support/state_test_access.h"
#include "support/station_fixture.h"
#include "support/station_parts.h"

#include <QElapsedTimer>
#include <QFile>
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

Station::FrameSourceFactory still(const QString& video) {
    return [video](const QString&) { return std::make_unique<StillCamera>(video); };
}

void BM_FrameTickIdle(benchmark::State& s) {
    test::StationRig rig;
    NullDisplay display;
    NoVoice voice;
    Station& station = rig.start(display, voice, "still", still(kBin + "/demo/ke-lin.avi"));
    // No card: the prompt asks for one, shown (the blink's visible half).
    Attempt& attempt = StateTestAccess::attempt(station);
    attempt.cardAbsent();
    if (!station.attempt().OverlayVisible)
        attempt.cardTickDone();
    for (auto _ : s)
        station.frameTick();
}
BENCHMARK(BM_FrameTickIdle)->Unit(benchmark::kMillisecond);

// A camera source that gives no frames, ticked as the 100 ms timer does (the waits left out):
// the average tick, and one open attempt of that source on its own.
QString badSource(const QTemporaryDir& dir, int kind) {
    const QString path = dir.filePath(QStringLiteral("source"));
    if (kind == 1) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write("this is not a video\n");
    } else if (kind == 2) {
        QDir().mkpath(path);
    }
    return path;
}
const char* const kBadSourceNames[] = {"missing file", "text file", "folder"};

void BM_FrameTickNoCamera(benchmark::State& s) {
    QTemporaryDir dir;
    const QString source = badSource(dir, static_cast<int>(s.range(0)));
    s.SetLabel(kBadSourceNames[s.range(0)]);
    test::StationParts st;
    StationSettings settings;
    NullDisplay display;
    NoVoice voice;
    Camera camera(source);
    qint64 steady = 0; // 100 ms per tick, as the timer runs it
    FrameLoop loop({st.attempt, st, [&] { return StationActivity::of(st.view(), st); }, settings,
                    display, voice, camera, nullptr, [&] { return steady; }});
    for (auto _ : s) {
        loop.tick();
        steady += 100;
    }
}
BENCHMARK(BM_FrameTickNoCamera)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(400);

void BM_CameraOpenBadSource(benchmark::State& s) {
    QTemporaryDir dir;
    const QString source = badSource(dir, static_cast<int>(s.range(0)));
    s.SetLabel(kBadSourceNames[s.range(0)]);
    Camera camera(source);
    for (auto _ : s) {
        camera.open();
        camera.release();
    }
}
BENCHMARK(BM_CameraOpenBadSource)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_FrameTickComparing(benchmark::State& s) {
    test::StationRig rig;
    NullDisplay display;
    NoVoice voice;
    // Another person's card: the attempt goes on.
    Station& station = rig.start(display, voice, "still", still(kBin + "/demo/ke-lin.avi"));
    PixelBuffer card;
    const QImage img = QImage(kBin + "/cards/he-peilan/photo.jpg")
                           .scaled(102, 126, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_BGR888);
    if (!station.devices().EngineReady || !BitmapToPixelBuffer(img, card) ||
        station.engine()->idCardFeature(card) != 0) {
        s.SkipWithError("engine not available");
        return;
    }
    // Without card ticks the attempt never runs out; without a match it never ends.
    Attempt& attempt = StateTestAccess::attempt(station);
    attempt.cardLaidDown();
    attempt.startComparing();
    for (auto _ : s)
        station.frameTick();
}
BENCHMARK(BM_FrameTickComparing)->Unit(benchmark::kMillisecond);

// Card laid down, ticks as the timers run them (a card tick every fifth frame tick); the time
// from the start of the card tick that reads the card to the end of the frame tick that passes,
// the recording of the pass included.
void BM_CardToPass(benchmark::State& s) {
    test::StationRig rig;
    qputenv("SDTAPI_SIM_DIR", rig.work.filePath("sim").toUtf8());
    auto simulate = [](const QStringList& args) {
        QProcess p;
        p.start(kBin + "/reader-sim", args);
        p.waitForFinished(10000);
    };
    simulate({"plug"});
    NullDisplay display;
    NoVoice voice;
    // The demonstration video is a picture: measured without the head-turn check.
    Station& station =
        rig.start(display, voice, kBin + "/demo/ke-lin.avi", {}, "[SYSTEM]\nLIVENESS=0\n");
    const AttemptState& st = station.attempt();
    const DeviceState& dev = station.devices();
    if (!dev.EngineReady || !dev.ReaderLoaded || !dev.CameraOpen) {
        s.SkipWithError("station parts not available");
        return;
    }
    int frameTicks = 0;
    for (auto _ : s) {
        s.PauseTiming();
        simulate({"remove"});
        station.cardTick();
        simulate({"place", kBin + "/cards/ke-lin"});
        s.ResumeTiming();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 200; ++i) {
            if (i % 5 == 0)
                station.cardTick();
            station.frameTick();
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
