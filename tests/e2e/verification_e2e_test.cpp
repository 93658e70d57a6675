// The whole road of a verification with the real parts, wired by the program's own Station: the
// simulated reader library, a video file as camera, the face engine, and the encrypted records
// file. The two ticks are driven directly, five frame ticks to a card tick, as the timers would
// run them.
#include "records/records_database.h"
#include "station/camera.h"
#include "station/face_engine.h"
#include "support/null_display.h"
#include "support/station_fixture.h"

#include <QImage>
#include <QProcess>
#include <functional>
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
    std::optional<test::StationRig> rig;
    ScreenLog screen;
    Silence voice;
    const AttemptState* st = nullptr;

    void SetUp() override {
        for (const char* f : {"libsdtapi.so", "libquorvant.so", "reader-sim", "demo/ke-lin.avi"})
            if (!QFile::exists(kBin + "/" + f))
                GTEST_SKIP() << "not built: " << f;
        rig.emplace();
        qputenv("SDTAPI_SIM_DIR", rig->work.filePath("sim").toUtf8());
        sim({"plug"});
        sim({"remove"});
    }

    void sim(const QStringList& args) {
        QProcess p;
        p.start(kBin + "/reader-sim", args);
        ASSERT_TRUE(p.waitForFinished(10000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }

    // Starts the station with a video as its camera; the head-turn check on or off.
    void useCamera(const QString& video, bool liveness = false) {
        Station& station =
            rig->start(screen, voice, video, {},
                       liveness ? "[SYSTEM]\nLIVENESS=1\n" : "[SYSTEM]\nLIVENESS=0\n");
        st = &station.attempt();
        ASSERT_FALSE(station.endRequested()) << rig->prompter.texts().join('|').toStdString();
        ASSERT_TRUE(station.devices().ReaderLoaded);
        ASSERT_TRUE(station.devices().CameraOpen) << video.toStdString();
        ASSERT_TRUE(station.devices().EngineReady) << rig->prompter.texts().join('|').toStdString();
        rig->prompter.clear();
    }

    // Runs the ticks until the attempt started by the next card has ended; the number of card
    // ticks it took, or -1.
    int runAttempt(const std::function<void(int)>& onCardTick = {}) {
        bool started = false;
        for (int frame = 0; frame < 400; ++frame) {
            if (frame % 5 == 0) {
                rig->station->cardTick();
                started = started || st->Comparing;
                if (onCardTick)
                    onCardTick(frame / 5);
            }
            rig->station->frameTick();
            started = started || st->Comparing;
            if (started && !st->Comparing)
                return frame / 5;
        }
        return -1;
    }

    std::vector<Row> rows() {
        std::vector<Row> out;
        Query q(rig->composed->records().connection(),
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
    ASSERT_EQ(r.size(), 1u) << rig->prompter.texts().join('|').toStdString();
    EXPECT_EQ(r[0].result, "PASS");
    EXPECT_GE(r[0].score, rig->station->settings().Sense);
    EXPECT_GT(r[0].idPhoto, 10);
    EXPECT_GT(r[0].photo, 10);
    EXPECT_TRUE(screen.progress.startsWith("核验用时：")) << screen.progress.toStdString();
    EXPECT_TRUE(screen.compare.startsWith("核验通过(")) << screen.compare.toStdString();
    EXPECT_FALSE(screen.livePhoto.isNull());
    EXPECT_EQ(rig->station->serviceData().ComparisonCount, 1);
    EXPECT_TRUE(voice.played.contains(VoiceClip::Pass));
}

// The demonstration video is the card's own photo drifting and tilting in front of the camera:
// a picture held up, which the head-turn check refuses after the first match.
TEST_F(VerificationE2E, PictureOfTheHolderIsRefusedByTheHeadTurnCheck) {
    useCamera(kBin + "/demo/ke-lin.avi", /*liveness=*/true);
    ASSERT_TRUE(rig->station->engine()->providesLandmarks());
    sim({"place", kBin + "/cards/ke-lin"});
    ASSERT_GE(runAttempt(), 0);
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u) << rig->prompter.texts().join('|').toStdString();
    EXPECT_EQ(r[0].result, "FAIL");
    EXPECT_GE(r[0].score, rig->station->settings().Sense) << "the best likeness seen is kept";
    EXPECT_EQ(screen.progress, "活体检测未通过");
    EXPECT_EQ(screen.compare, "核验失败");
    EXPECT_EQ(st->OverlayText, "活体检测未通过 请取走证件");
    EXPECT_TRUE(voice.played.contains(VoiceClip::TurnLeft) ||
                voice.played.contains(VoiceClip::TurnRight));
    EXPECT_EQ(voice.played.last(), VoiceClip::Fail);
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
    const QString blank = rig->work.filePath("blank.png");
    QImage img(200, 240, QImage::Format_RGB32);
    img.fill(QColor(180, 170, 160));
    ASSERT_TRUE(img.save(blank));
    const QString video = rig->work.filePath("empty.avi");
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
    EXPECT_EQ(st->CardRead, false);
    // The verdict says why, and stays on the screen although the card is gone.
    EXPECT_EQ(screen.progress, "证件已取走");
    EXPECT_EQ(screen.compare, "核验失败");
    EXPECT_EQ(st->OverlayText, "证件已取走 核验失败");
    rig->station->cardTick();
    EXPECT_EQ(st->OverlayText, "证件已取走 核验失败");
}

// The camera's video file is emptied and removed while the attempt runs: the attempt still ends
// within its time-out, as a FAIL that names the camera, and the station keeps trying the camera.
TEST_F(VerificationE2E, CameraFileVanishingMidAttemptEndsItAsACameraFault) {
    const QString video = rig->work.filePath("camera.avi");
    ASSERT_TRUE(QFile::copy(kBin + "/demo/he-peilan.avi", video));
    useCamera(video);
    sim({"place", kBin + "/cards/ke-lin"});
    const int ticks = runAttempt([&](int cardTick) {
        if (cardTick == 2) {
            QFile file(video);
            ASSERT_TRUE(file.resize(0));
            ASSERT_TRUE(file.remove());
        }
    });
    ASSERT_GE(ticks, 0) << "the attempt ended";
    EXPECT_LE(ticks, Attempt::kMaxTicks + 1);
    const auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, "FAIL");
    EXPECT_EQ(r[0].score, 0.0f);
    EXPECT_EQ(screen.progress, "摄像头故障");
    EXPECT_EQ(screen.compare, "核验失败");
    EXPECT_EQ(st->OverlayText, "摄像头故障 请取走证件");
    EXPECT_FALSE(rig->station->devices().CameraOpen);
    EXPECT_EQ(voice.played.last(), VoiceClip::Fail);
    EXPECT_EQ(rig->station->serviceData().ComparisonCount, 1);
}
