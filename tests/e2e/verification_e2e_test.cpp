// The whole road of a verification with the real parts: the simulated reader library, a video
// file as camera, the face engine, and the encrypted records file. The two ticks are driven
// directly, five frame ticks to a card tick, as the timers would run them.
#include "app/clock.h"
#include "online/engine_files.h"
#include "records/recorder.h"
#include "records/records_database.h"
#include "station/camera.h"
#include "station/card_poller.h"
#include "station/card_reader.h"
#include "station/face_engine.h"
#include "station/frame_loop.h"
#include "support/null_display.h"
#include "support/scripted_prompter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

using namespace qv;

namespace {

const QString kBin = QStringLiteral(QV_BIN_DIR);

// The station's own video panel proportions.
class ScreenLog final : public test::NullDisplay {
public:
    ScreenLog() : NullDisplay({820, 754}) {}
    QString progress, resultMessage, compare;
    QImage livePhoto;
    void setProgressText(const QString& t) override { progress = t; }
    void setResultMessageText(const QString& t) override { resultMessage = t; }
    void setCompareResult(const QString& t, const QColor&) override { compare = t; }
    void showLivePhoto(const QImage& p) override { livePhoto = p; }
};

class Silence final : public VoicePlayer {
public:
    QList<VoiceClip> played;
    void play(VoiceClip c) override { played.append(c); }
};

struct Row {
    QString result;
    float score = 0;
    qint64 idPhoto = 0, photo = 0;
};

class VerificationE2E : public ::testing::Test {
protected:
    QTemporaryDir work;
    test::ScriptedPrompter prompter;
    SystemClock clock;
    StationState state;
    StationSettings settings;
    ScreenLog screen;
    Silence voice;
    std::optional<RecordsDatabase> records;
    std::optional<VerificationRecorder> recorder;
    std::optional<CardReader> reader;
    std::optional<FaceEngine> engine;
    std::optional<Camera> camera;
    std::optional<CardPoller> poller;
    std::optional<FrameLoop> frames;
    QString previousDir;

    void SetUp() override {
        for (const char* f : {"libsdtapi.so", "libquorvant.so", "reader-sim", "demo/ke-lin.avi"})
            if (!QFile::exists(kBin + "/" + f))
                GTEST_SKIP() << "not built: " << f;
        qputenv("SDTAPI_SIM_DIR", work.filePath("sim").toUtf8());
        sim({"plug"});
        sim({"remove"});

        // The engine takes its companion files from the working folder: the program folder.
        previousDir = QDir::currentPath();
        QDir::setCurrent(kBin);
        const StationPaths paths{kBin, "quorvant", work.path()};
        records.emplace(prompter, clock, paths, DatabaseKey::builtIn(), "E2E");
        ASSERT_FALSE(records->OpenRecordsDatabase());
        recorder.emplace(records->connection(), clock, settings, state);
        reader.emplace(prompter, kBin);
        StartCardReader(*reader, state);
        ASSERT_TRUE(state.ReaderLoaded);
        engine.emplace(paths);
        ASSERT_TRUE(engine->LoadFaceEngine(prompter));
        ASSERT_EQ(engine->initialise(), 0);
        state.EngineReady = true;
        prompter.clear();
    }

    void TearDown() override {
        if (!previousDir.isEmpty())
            QDir::setCurrent(previousDir);
    }

    void sim(const QStringList& args) {
        QProcess p;
        p.start(kBin + "/reader-sim", args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    void useCamera(const QString& video) {
        camera.emplace(video);
        state.CameraOpen = camera->open();
        ASSERT_TRUE(state.CameraOpen) << video.toStdString();
        poller.emplace(CardPoller::Deps{state, settings, screen, voice, prompter, *reader, &*engine,
                                        QCoreApplication::applicationDirPath(), [this](QString& m) {
                                            const int r = recorder->CheckRoster();
                                            m = recorder->ResultMessage;
                                            return r;
                                        }});
        frames.emplace(FrameLoop::Deps{state, settings, screen, voice, *camera, &*engine, [this] {
                                           recorder->RecordResult();
                                           return recorder->ResultMessage;
                                       }});
    }

    // Runs the ticks until the attempt started by the next card has ended; the number of card
    // ticks it took, or -1.
    int runAttempt(const std::function<void(int)>& onCardTick = {}) {
        bool started = false;
        for (int frame = 0; frame < 400; ++frame) {
            if (frame % 5 == 0) {
                poller->tick();
                started = started || state.Comparing;
                if (onCardTick)
                    onCardTick(frame / 5);
            }
            frames->tick();
            started = started || state.Comparing;
            if (started && !state.Comparing)
                return frame / 5;
        }
        return -1;
    }

    std::vector<Row> rows() {
        std::vector<Row> out;
        Query q(records->connection(),
                "select signres, score, length(IdPhoto) as a, length(photo) as b from students "
                "order by ID");
        while (q.next())
            out.push_back({q.value("signres").toString(), q.value("score").toFloat(),
                           q.value("a").toLongLong(), q.value("b").toLongLong()});
        return out;
    }
};

} // namespace

TEST_F(VerificationE2E, HolderPasses) {
    useCamera(kBin + "/demo/ke-lin.avi");
    sim({"place", kBin + "/cards/ke-lin"});
    const int ticks = runAttempt();
    ASSERT_GE(ticks, 0);
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(r[0].result, "PASS");
    EXPECT_GE(r[0].score, settings.Sense);
    EXPECT_GT(r[0].idPhoto, 10);
    EXPECT_GT(r[0].photo, 10);
    EXPECT_TRUE(screen.progress.startsWith("核验用时：")) << screen.progress.toStdString();
    EXPECT_TRUE(screen.compare.startsWith("核验通过(")) << screen.compare.toStdString();
    EXPECT_FALSE(screen.livePhoto.isNull());
    EXPECT_EQ(state.ComparisonCount, 1);
    EXPECT_TRUE(voice.played.contains(VoiceClip::Pass));
}

TEST_F(VerificationE2E, AnotherPersonTimesOutAsFail) {
    useCamera(kBin + "/demo/he-peilan.avi");
    sim({"place", kBin + "/cards/ke-lin"});
    const int ticks = runAttempt();
    EXPECT_GE(ticks, 10); // the attempt's first card tick counts as one
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, "FAIL");
    EXPECT_EQ(r[0].score, 0.0f);
    EXPECT_EQ(screen.progress, "等待超时");
    EXPECT_TRUE(voice.played.contains(VoiceClip::Fail));
}

TEST_F(VerificationE2E, NoFaceFailsWithoutPhoto) {
    // A video of an empty room: the demo tool with a photo that holds no face.
    const QString blank = work.filePath("blank.png");
    QImage img(200, 240, QImage::Format_RGB32);
    img.fill(QColor(180, 170, 160));
    ASSERT_TRUE(img.save(blank));
    const QString video = work.filePath("empty.avi");
    QProcess p;
    p.start(QStringLiteral(QV_BINARY_DIR "/tools/make-demo-video"), {blank, video, "3"});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);

    useCamera(video);
    sim({"place", kBin + "/cards/ke-lin"});
    runAttempt();
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, "FAIL");
    EXPECT_EQ(r[0].photo, 0);
    EXPECT_GT(r[0].idPhoto, 10);
}

TEST_F(VerificationE2E, CardTakenAwayStillEndsRecorded) {
    useCamera(kBin + "/demo/he-peilan.avi");
    sim({"place", kBin + "/cards/ke-lin"});
    runAttempt([this](int cardTick) {
        if (cardTick == 2)
            sim({"remove"});
    });
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, "FAIL");
    EXPECT_EQ(state.CardRead, false);
}
