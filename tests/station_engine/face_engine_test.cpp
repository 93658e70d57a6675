// The station's side of the face engine: loading by bare name, the start-up messages, the
// instance, and the three comparison calls over pixel buffers.
#include "core/station_paths.h"
#include "face_images.h"
#include "station/face_engine.h"
#include "station/pixel_buffer.h"
#include "station/station_state.h"
#include "support/face_sets.h"
#include "support/scripted_prompter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const QString kOrl = QStringLiteral(QV_SHARED_DIR "/faces/orl");

qv::StationPaths PathsIn(const QString& programDir) {
    return qv::StationPaths{programDir, QStringLiteral("quorvant"), programDir};
}

// Runs each test in `dir` as the working folder and restores the previous one.
class WorkingDir {
public:
    explicit WorkingDir(const QString& dir) : previous_(QDir::currentPath()) {
        EXPECT_TRUE(QDir::setCurrent(dir));
    }
    ~WorkingDir() { QDir::setCurrent(previous_); }

private:
    QString previous_;
};

TEST(FaceEngine, StartsUpFromTheProgramFolder) {
    WorkingDir cwd(QStringLiteral(QV_BIN_DIR));
    qv::test::ScriptedPrompter prompter;
    qv::DeviceState state;
    state.EngineFilesReady = true;
    qv::FaceEngine engine(PathsIn(QStringLiteral(QV_BIN_DIR)));
    engine.startUp(state, prompter);
    EXPECT_TRUE(prompter.shown.isEmpty()) << prompter.texts().join('\n').toStdString();
    EXPECT_TRUE(state.EngineLoaded);
    EXPECT_TRUE(state.EngineReady);
    EXPECT_EQ(engine.loadedFrom(), QStringLiteral(QV_BIN_DIR "/libquorvant.so"));

    engine.UnloadFaceEngine();
    EXPECT_FALSE(engine.loaded());
    EXPECT_FALSE(state.EngineLoaded);
    EXPECT_FALSE(state.EngineReady) << "no card may start an attempt on an unloaded engine";
    qv::PixelBuffer buf;
    EXPECT_NE(engine.idCardFeature(buf), 0);
}

TEST(FaceEngine, StartUpMessages) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // A library of that name without the entry points.
    QTemporaryDir wrong;
    ASSERT_TRUE(QFile::copy(QStringLiteral(QV_BIN_DIR "/libquorvant_detect.so"),
                            wrong.filePath(QStringLiteral("libquorvant.so"))));

    struct Case {
        const char* name;
        QString programDir, workingDir;
        bool filesReady;
        QString caption, text;
        bool loaded, ready;
    };
    const QString bin = QStringLiteral(QV_BIN_DIR);
    const Case cases[] = {
        {"files not ready", bin, bin, false, {}, {}, false, false},
        {"library not loadable", empty.path(), bin, true, QStringLiteral("提示"),
         QStringLiteral("组件初始化失败！请检查微软VC++运行库是否正确安装！"), false, false},
        {"entry points missing", wrong.path(), bin, true, QStringLiteral("提示"),
         QStringLiteral("加载组件文件出错！请检查后重试"), false, false},
        {"engine files not in the working folder", bin, empty.path(), true,
         QStringLiteral("提示信息"), QStringLiteral("人像识别引擎初始化失败！[101]"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingDir cwd(c.workingDir);
        qv::test::ScriptedPrompter prompter;
        qv::DeviceState state;
        state.EngineFilesReady = c.filesReady;
        qv::FaceEngine engine(PathsIn(c.programDir));
        engine.startUp(state, prompter);
        if (c.text.isEmpty()) {
            EXPECT_TRUE(prompter.shown.isEmpty());
        } else {
            ASSERT_EQ(prompter.shown.size(), 1);
            EXPECT_EQ(prompter.shown[0].caption, c.caption);
            EXPECT_EQ(prompter.shown[0].text, c.text);
            EXPECT_EQ(prompter.shown[0].owner, qv::PromptOwner::Application);
        }
        EXPECT_EQ(state.EngineLoaded, c.loaded);
        EXPECT_EQ(state.EngineReady, c.ready);
        EXPECT_FALSE(engine.hasInstance());
    }
}

TEST(FaceEngine, AnOlderLibraryWithoutLandmarksStillCompares) {
    WorkingDir cwd(QStringLiteral(QV_OLD_ENGINE_DIR));
    qv::test::ScriptedPrompter prompter;
    qv::DeviceState state;
    state.EngineFilesReady = true;
    qv::FaceEngine engine(PathsIn(QStringLiteral(QV_OLD_ENGINE_DIR)));
    engine.startUp(state, prompter);
    EXPECT_TRUE(prompter.shown.isEmpty()) << prompter.texts().join('\n').toStdString();
    ASSERT_TRUE(state.EngineReady);
    EXPECT_FALSE(engine.providesLandmarks());
    qv::FaceLandmarks points;
    EXPECT_NE(engine.faceLandmarks(points), 0);
    float score = 0.0f;
    int32_t result = 0;
    EXPECT_EQ(engine.compare(0.82f, score, result), 0);
    EXPECT_EQ(result, 1);
}

TEST(FaceEngine, ComparesPixelBuffers) {
    if (!QDir(kOrl).exists())
        QV_FACE_SET_MISSING("face pictures not found at " << kOrl.toStdString());
    WorkingDir cwd(QStringLiteral(QV_BIN_DIR));
    qv::test::ScriptedPrompter prompter;
    qv::FaceEngine engine(PathsIn(QStringLiteral(QV_BIN_DIR)));
    ASSERT_TRUE(engine.LoadFaceEngine(prompter));
    ASSERT_EQ(engine.initialise(), 0);

    // Card and frame go through the bitmap packing as in the station; the card's width 102 is
    // cut to 100.
    qv::PixelBuffer card, frame;
    ASSERT_TRUE(qv::BitmapToPixelBuffer(
        qv::faces::MakeCard(QImage(kOrl + "/s5/1.pgm")).convertToFormat(QImage::Format_BGR888),
        card));
    ASSERT_EQ(card.Width, 100);
    ASSERT_EQ(engine.idCardFeature(card), 0);
    const QImage face = QImage(kOrl + "/s5/6.pgm").scaled(276, 336);
    ASSERT_TRUE(qv::BitmapToPixelBuffer(qv::faces::MakeFrame({face}, {QRect(180, 70, 276, 336)})
                                            .convertToFormat(QImage::Format_BGR888),
                                        frame));
    qv::FaceBox box;
    ASSERT_EQ(engine.faceFeature(frame, box), 0);
    EXPECT_EQ(box.FaceCount, 1);
    EXPECT_GT(box.Right, box.Left);
    // The sixth entry point: the kept face's landmarks, in frame pixels about its box (the jaw
    // may reach a little beyond), the nose tip between the jaw's two ends.
    ASSERT_TRUE(engine.providesLandmarks());
    qv::FaceLandmarks points;
    ASSERT_EQ(engine.faceLandmarks(points), 0);
    const float margin = static_cast<float>(box.Right - box.Left) / 4;
    for (int i = 0; i < qv::FaceLandmarks::kCount; ++i) {
        EXPECT_GT(points.x[i], box.Left - margin) << i;
        EXPECT_LT(points.x[i], box.Right + margin) << i;
        EXPECT_GT(points.y[i], box.Top - margin) << i;
        EXPECT_LT(points.y[i], box.Bottom + margin) << i;
    }
    EXPECT_GT(points.x[30], points.x[0]);
    EXPECT_LT(points.x[30], points.x[16]);
    float score = 0.0f;
    int32_t result = 0;
    ASSERT_EQ(engine.compare(0.82f, score, result), 0);
    EXPECT_EQ(result, 1) << score;

    // An 8-bit buffer is refused by the engine, not misread.
    qv::PixelBuffer grey;
    ASSERT_TRUE(qv::BitmapToPixelBuffer(QImage(kOrl + "/s5/6.pgm"), grey));
    EXPECT_NE(engine.faceFeature(grey, box), 0);
    EXPECT_NE(engine.faceLandmarks(points), 0) << "no face kept, no landmarks";

    engine.endInstance();
    EXPECT_NE(engine.compare(0.82f, score, result), 0);
    EXPECT_EQ(result, 0);
}

} // namespace
