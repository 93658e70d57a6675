// libquorvant.so through its five entry points, loaded with dlopen as the station loads it.
#include "engine_loader.h"
#include "face_images.h"
#include "quorvant_measure.h"
#include "score_basis.h"
#include "support/face_sets.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTextStream>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

// Holds one folder per person, named s<person>, each with numbered .pgm pictures; the tests that
// need it call QV_FACE_SET_MISSING when it is absent.
const QString kOrl = QStringLiteral(QV_SHARED_DIR "/faces/orl");
// Holds manifest.csv, whose rows give a person's folder first and a population label third; each
// folder gives 00.jpg for the card and 01.jpg for the live frame.
const QString kCalib = QStringLiteral(QV_SHARED_DIR "/faces/calib");

// Runs with the program folder as working folder, where the engine files lie.
class EngineTest : public ::testing::Test {
protected:
    // The working folder is saved before chdir so TearDown can return to it; the move to
    // QV_BIN_DIR comes before open because the engine finds its companion files there. getcwd
    // fails and the test stops if the path is longer than the 4096-byte buffer.
    void SetUp() override {
        char buf[4096] = {};
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        previousDir = buf;
        ASSERT_EQ(chdir(QV_BIN_DIR), 0);
        ASSERT_TRUE(engine.open(QV_BIN_DIR "/libquorvant.so")) << dlerror();
    }
    // Restores the folder the test started in, also after tests that chdir elsewhere themselves.
    void TearDown() override { EXPECT_EQ(chdir(previousDir.c_str()), 0); }

    std::string previousDir;
    // Gives the entry points used here, and its library handle is what later tests pass to dlsym
    // for the measurement functions.
    qv::EngineEntryPoints engine;
};

// A uniform colour with valid size and format but no face, so it passes every image check and
// reaches the detector.
QImage Plain(int w, int h) {
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(QColor(120, 130, 140));
    return img;
}

// Orl(1, 2) reads kOrl/s1/2.pgm; a missing file gives a null QImage.
QImage Orl(int person, int picture) {
    return QImage(QStringLiteral("%1/s%2/%3.pgm").arg(kOrl).arg(person).arg(picture));
}

// Width keeps the picture's aspect ratio with integer division: a 92 by 112 picture at height 330
// gives 330 * 92 / 112 = 271, and the picture is pasted at (x, y) in a frame from MakeFrame.
QImage FrameOf(const QImage& face, int x, int y, int height) {
    const int w = height * face.width() / face.height();
    return qv::faces::MakeFrame({face.scaled(w, height)}, {QRect(x, y, w, height)});
}

// Each entry point must return its own error code for each kind of bad argument, with a live
// handle and without one.
TEST_F(EngineTest, BadInputGivesItsCodeAndNeverCrashes) {
    void* h = nullptr;
    EXPECT_EQ(engine.init(nullptr), QV_ERR_NULL_ARGUMENT);
    ASSERT_EQ(engine.init(&h), QV_OK);
    ASSERT_NE(h, nullptr);

    // good.image is the valid EngineImage that each case below copies and spoils in one field.
    qv::faces::BgrImage good(Plain(64, 64));
    int stranger = 0;
    EngineFaceResult face{};
    float score = 0.5f;
    int32_t result = 7;

    struct Case {
        const char* name;
        void (*spoil)(EngineImage&);
        int code;
    };
    const Case cases[] = {
        {"pixel format 0x200", [](EngineImage& i) { i.PixelFormat = 0x200; }, QV_ERR_PIXEL_FORMAT},
        {"zero width", [](EngineImage& i) { i.Width = 0; }, QV_ERR_IMAGE_SIZE},
        {"negative height", [](EngineImage& i) { i.Height = -64; }, QV_ERR_IMAGE_SIZE},
        {"1 x 1", [](EngineImage& i) { i.Width = i.Height = 1; }, QV_ERR_IMAGE_SIZE},
        {"huge width", [](EngineImage& i) { i.Width = 1 << 30; }, QV_ERR_IMAGE_SIZE},
        {"null plane", [](EngineImage& i) { i.Planes[0] = nullptr; }, QV_ERR_IMAGE_DATA},
        {"pitch below a row", [](EngineImage& i) { i.Pitches[0] = i.Width * 3 - 1; },
         QV_ERR_IMAGE_DATA},
        {"negative pitch", [](EngineImage& i) { i.Pitches[0] = -i.Width * 3; }, QV_ERR_IMAGE_DATA},
    };
    // Each case spoils a fresh copy, so one broken field never hides another; card and face must
    // both report the same image code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineImage img = good.image;
        c.spoil(img);
        EXPECT_EQ(engine.card(h, &img), c.code);
        EXPECT_EQ(engine.face(h, 0, &img, &face), c.code);
    }

    EXPECT_EQ(engine.card(h, nullptr), QV_ERR_NULL_ARGUMENT);
    EXPECT_EQ(engine.face(h, 0, nullptr, &face), QV_ERR_NULL_ARGUMENT);
    EXPECT_EQ(engine.face(h, 0, &good.image, nullptr), QV_ERR_NULL_ARGUMENT);
    // Only flag 0 is accepted; 1 is refused before any image work.
    EXPECT_EQ(engine.face(h, 1, &good.image, &face), QV_ERR_FLAG);

    // A picture without a face.
    EXPECT_EQ(engine.card(h, &good.image), QV_ERR_NO_FACE);
    // FaceCount starts at 9 so the check proves that face writes 0 on a frame with no face, not
    // that it left the field alone.
    face.FaceCount = 9;
    EXPECT_EQ(engine.face(h, 0, &good.image, &face), QV_ERR_NO_FACE);
    EXPECT_EQ(face.FaceCount, 0);

    // No card has been accepted yet, so there is nothing to compare; result was 7 and must be
    // reset to 0.
    EXPECT_EQ(engine.compare(h, 0.82f, &score, &result), QV_ERR_NO_CARD_FEATURE);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(engine.compare(h, 0.82f, nullptr, &result), QV_ERR_NULL_ARGUMENT);
    EXPECT_EQ(engine.compare(h, 0.82f, &score, nullptr), QV_ERR_NULL_ARGUMENT);
    // The threshold must lie in 0 to 1; NaN, -0.1 and 1.5 are all refused.
    for (float t : {std::numeric_limits<float>::quiet_NaN(), -0.1f, 1.5f})
        EXPECT_EQ(engine.compare(h, t, &score, &result), QV_ERR_THRESHOLD) << t;

    // Handles that are not instances.
    for (void* bad : {static_cast<void*>(nullptr), static_cast<void*>(&stranger)}) {
        // Only a handle that init gave out is accepted: null and the address of an unrelated local
        // int are both refused by every entry point.
        EXPECT_EQ(engine.card(bad, &good.image), QV_ERR_HANDLE);
        EXPECT_EQ(engine.face(bad, 0, &good.image, &face), QV_ERR_HANDLE);
        EXPECT_EQ(engine.compare(bad, 0.82f, &score, &result), QV_ERR_HANDLE);
        EXPECT_EQ(engine.uninit(bad), QV_ERR_HANDLE);
    }
    EXPECT_EQ(engine.uninit(h), QV_OK);
    // After uninit the same handle counts as unknown, so a second release is refused.
    EXPECT_EQ(engine.uninit(h), QV_ERR_HANDLE);
}

TEST_F(EngineTest, AcceptsTheHolderAndRefusesAnother) {
    if (!QDir(kOrl).exists())
        QV_FACE_SET_MISSING("face pictures not found at " << kOrl.toStdString());
    // The card is person 1's first picture; the frames below use person 1's other pictures as
    // holders and persons 2 and 7 as strangers.
    void* h = nullptr;
    ASSERT_EQ(engine.init(&h), QV_OK);
    qv::faces::BgrImage card(qv::faces::MakeCard(Orl(1, 1)));
    ASSERT_EQ(engine.card(h, &card.image), QV_OK);

    struct Case {
        int person, picture, x, y, height;
        bool match;
    };
    // The 130-pixel picture is found only when a frame without a face at half size is searched at
    // full size.
    for (const Case& c : {Case{1, 2, 200, 60, 330, true}, Case{1, 5, 20, 200, 260, true},
                          Case{1, 6, 420, 260, 130, true}, Case{2, 2, 200, 60, 330, false},
                          Case{7, 4, 300, 10, 400, false}}) {
        SCOPED_TRACE(testing::Message() << "s" << c.person << "/" << c.picture);
        qv::faces::BgrImage frame(FrameOf(Orl(c.person, c.picture), c.x, c.y, c.height));
        EngineFaceResult face{};
        // Each frame is compared with the card stored above, so the card must be kept across face
        // calls.
        ASSERT_EQ(engine.face(h, 0, &frame.image, &face), QV_OK);
        EXPECT_EQ(face.FaceCount, 1);
        // The box lies on the pasted picture (the detector's box may reach a little past a
        // small picture's edge).
        EXPECT_GE(face.Left, c.x - 30);
        // The pasted width is bounded by its height here (the pictures are taller than wide), so
        // c.height serves as a loose bound on the box's right edge too.
        EXPECT_LE(face.Right, c.x + c.height + 30);
        EXPECT_GE(face.Top, c.y - 30);
        EXPECT_LE(face.Bottom, c.y + c.height + 30);
        float score = -1.0f;
        int32_t result = -1;
        ASSERT_EQ(engine.compare(h, 0.82f, &score, &result), QV_OK);
        EXPECT_GE(score, 0.0f);
        EXPECT_LE(score, 1.0f);
        EXPECT_EQ(result > 0, c.match) << "score " << score;
        // result is positive exactly when the score reaches the 0.82 threshold passed in.
        EXPECT_EQ(result > 0, score >= 0.82f);
    }
    EXPECT_EQ(engine.uninit(h), QV_OK);
}

// A card photo whose head is small (a wide picture scaled into the card) is below the
// detector's window even doubled; it is searched again at four times its size.
TEST_F(EngineTest, SmallFaceOnACardIsFound) {
    if (!QDir(kOrl).exists())
        QV_FACE_SET_MISSING("face pictures not found at " << kOrl.toStdString());
    void* h = nullptr;
    ASSERT_EQ(engine.init(&h), QV_OK);
    for (int height : {36, 44, 120}) {
        SCOPED_TRACE(height);
        const QImage face = Orl(1, 1).scaledToHeight(height, Qt::SmoothTransformation);
        QImage photo(102, 126, QImage::Format_RGB888);
        photo.fill(QColor(236, 240, 244));
        QPainter painter(&photo);
        // The head is centred across and set on the bottom edge: a 120-pixel head is drawn from y
        // = 126 - 120 = 6.
        painter.drawImage((102 - face.width()) / 2, 126 - face.height(),
                          face.convertToFormat(QImage::Format_RGB888));
        // Painting must end before BgrImage reads the photo, or the drawing may be incomplete.
        painter.end();
        qv::faces::BgrImage card(photo);
        EXPECT_EQ(engine.card(h, &card.image), QV_OK);
    }
    EXPECT_EQ(engine.uninit(h), QV_OK);
}

TEST_F(EngineTest, SeveralFacesAreCountedAndNotCompared) {
    if (!QDir(kOrl).exists())
        QV_FACE_SET_MISSING("face pictures not found at " << kOrl.toStdString());
    void* h = nullptr;
    ASSERT_EQ(engine.init(&h), QV_OK);
    // A card and a single-face frame first give the handle both features, so the later refusal can
    // be checked against a stored face.
    qv::faces::BgrImage card(qv::faces::MakeCard(Orl(3, 1)));
    ASSERT_EQ(engine.card(h, &card.image), QV_OK);
    qv::faces::BgrImage single(FrameOf(Orl(3, 2), 150, 50, 340));
    EngineFaceResult face{};
    ASSERT_EQ(engine.face(h, 0, &single.image, &face), QV_OK);

    // Two different persons at equal size in side-by-side boxes that do not overlap, so the
    // detector sees two separate faces.
    const QImage a = Orl(3, 3).scaled(230, 280), b = Orl(4, 3).scaled(230, 280);
    qv::faces::BgrImage two(
        qv::faces::MakeFrame({a, b}, {QRect(40, 100, 230, 280), QRect(360, 100, 230, 280)}));
    EXPECT_EQ(engine.face(h, 0, &two.image, &face), QV_ERR_SEVERAL_FACES);
    EXPECT_EQ(face.FaceCount, 2);
    // The earlier single face is not compared in their place.
    float score = 0.0f;
    int32_t result = 0;
    // The two-face frame discards the earlier face feature, so compare has no face to use and
    // resets result to 0.
    EXPECT_EQ(engine.compare(h, 0.82f, &score, &result), QV_ERR_NO_FACE_FEATURE);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(engine.uninit(h), QV_OK);
}

TEST_F(EngineTest, MissingOrBrokenEngineFileFailsInitialisation) {
    // The three companion libraries, in the order their error codes run.
    const char* files[] = {"libquorvant_detect.so", "libquorvant_landmark.so",
                           "libquorvant_feature.so"};
    // Every file is tried both absent (broken 0) and present as a text file that is not a library
    // (broken 1).
    for (int broken = 0; broken < 2; ++broken)
        for (int gone = 0; gone < 3; ++gone) {
            SCOPED_TRACE(testing::Message() << files[gone] << (broken ? " broken" : " missing"));
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            // The two other files are symbolic links to the real ones, so only the chosen file is
            // wrong.
            for (int i = 0; i < 3; ++i) {
                const QString target = dir.filePath(files[i]);
                if (i != gone)
                    ASSERT_TRUE(QFile::link(QStringLiteral(QV_BIN_DIR "/") + files[i], target));
                else if (broken) {
                    QFile f(target);
                    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                    f.write("not a library");
                }
            }
            // The engine loads its companions from the working folder, so init here sees the
            // prepared temporary folder.
            ASSERT_EQ(chdir(dir.path().toLocal8Bit().constData()), 0);
            void* h = nullptr;
            // Codes run per file from the first one: a broken landmark library (gone 1) must give
            // QV_ERR_DETECT_BROKEN + 1.
            EXPECT_EQ(engine.init(&h),
                      (broken ? QV_ERR_DETECT_BROKEN : QV_ERR_DETECT_MISSING) + gone);
            EXPECT_EQ(h, nullptr);
            // Returning before the iteration ends lets QTemporaryDir remove its folder while it is
            // no longer the working folder.
            ASSERT_EQ(chdir(QV_BIN_DIR), 0);
        }
    // Once back in the program folder, init must succeed again after all the failures.
    void* h = nullptr;
    ASSERT_EQ(engine.init(&h), QV_OK);
    EXPECT_EQ(engine.uninit(h), QV_OK);
}

// The measures a quality gate would use: the eye distance follows the face's size, a softened
// frame is less sharp, and a face looking at the camera is not counted as turned.
TEST_F(EngineTest, QualityMeasuresFollowSizeAndSharpness) {
    if (!QDir(kOrl).exists())
        QV_FACE_SET_MISSING("face pictures not found at " << kOrl.toStdString());
    // QvMeasure_Quality is not among the loader's entry points, so it is looked up by name in the
    // open library.
    const auto quality =
        reinterpret_cast<decltype(&QvMeasure_Quality)>(dlsym(engine.library, "QvMeasure_Quality"));
    ASSERT_NE(quality, nullptr);
    void* h = nullptr;
    ASSERT_EQ(engine.init(&h), QV_OK);
    float q[3] = {};
    // Fewer than three slots, or a null handle, gives -1; a filled call returns 3. The measures
    // are of the face from the last face call.
    EXPECT_EQ(quality(h, q, 2), -1);
    EXPECT_EQ(quality(nullptr, q, 3), -1);
    const auto measure = [&](const QImage& frame) {
        qv::faces::BgrImage f(frame);
        EngineFaceResult face{};
        EXPECT_EQ(engine.face(h, 0, &f.image, &face), QV_OK);
        std::array<float, 3> m{};
        EXPECT_EQ(quality(h, m.data(), 3), 3);
        return m;
    };
    const QImage face = Orl(1, 1);
    const auto small = measure(FrameOf(face, 200, 100, 200));
    const auto large = measure(FrameOf(face, 150, 20, 400));
    // Slot 0 is the eye distance: faces 200 and 400 pixels high should give a ratio of about 2,
    // within 0.3.
    EXPECT_NEAR(large[0] / small[0], 2.0, 0.3);
    // Slot 1 is the turn; a frontal picture must stay below 0.25.
    EXPECT_LT(large[1], 0.25f);
    // Shrinking to a quarter and scaling back loses fine detail while keeping size and pose.
    const QImage soft = face.scaled(face.width() / 4, face.height() / 4, Qt::IgnoreAspectRatio,
                                    Qt::SmoothTransformation)
                            .scaled(face.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto blurred = measure(FrameOf(soft, 150, 20, 400));
    // Slot 2 is the sharpness; the softened face must lose more than a fifth of it.
    EXPECT_LT(blurred[2], 0.8f * large[2]);
    EXPECT_EQ(engine.uninit(h), QV_OK);
}

} // namespace

namespace {

using Feature = std::vector<float>;

// Random descriptors, each network's part scaled to length 1 as the engine keeps them.
Feature RandomFeature(std::mt19937& rng) {
    std::normal_distribution<float> n;
    Feature f(QV_MEASURE_FEATURE_SIZE);
    for (float& v : f)
        v = n(rng);
    // Each network's part is scaled to length 1 on its own: the first from 0 to
    // QV_MEASURE_FIRST_SIZE, the second from there to the end.
    for (auto [from, to] : {std::pair{0, QV_MEASURE_FIRST_SIZE},
                            std::pair{QV_MEASURE_FIRST_SIZE, QV_MEASURE_FEATURE_SIZE}}) {
        float l = 0;
        for (int i = from; i < to; ++i)
            l += f[i] * f[i];
        for (int i = from; i < to; ++i)
            f[i] /= std::sqrt(l);
    }
    return f;
}

} // namespace

// The score the engine gives is its compiled comparison's, through the measurement entry too.
TEST_F(EngineTest, ScoresWithItsFittedComparison) {
    const auto score =
        reinterpret_cast<decltype(&QvMeasure_Score)>(dlsym(engine.library, "QvMeasure_Score"));
    ASSERT_TRUE(score);
    std::mt19937 rng(7);
    const int32_t n = QV_MEASURE_FEATURE_SIZE;
    for (int i = 0; i < 5; ++i) {
        const Feature a = RandomFeature(rng), b = RandomFeature(rng);
        // The measurement entry must give exactly what kComparison gives when used directly.
        EXPECT_FLOAT_EQ(score(a.data(), b.data(), n),
                        qv::engine::Compare(kComparison, a.data(), b.data()));
    }
    const Feature a = RandomFeature(rng);
    // A length one short of the descriptor, or a null descriptor, gives -1.
    EXPECT_EQ(score(a.data(), a.data(), n - 1), -1.0f);
    EXPECT_EQ(score(nullptr, a.data(), n), -1.0f);
}

// On colour photos of East Asian persons, strangers stay below the default threshold while half
// or more of the holders reach it: the calibration that the threshold rests on. (An engine
// calibrated on grey studio faces let about one such stranger pair in twenty through.)
TEST_F(EngineTest, EastAsianStrangersAreRefusedAndHoldersAccepted) {
    QFile manifest(kCalib + "/manifest.csv");
    if (!manifest.open(QIODevice::ReadOnly | QIODevice::Text))
        QV_FACE_SET_MISSING("calibration faces not found at " << kCalib.toStdString());
    const auto kept = reinterpret_cast<decltype(&QvMeasure_KeptFeature)>(
        dlsym(engine.library, "QvMeasure_KeptFeature"));
    const auto score =
        reinterpret_cast<decltype(&QvMeasure_Score)>(dlsym(engine.library, "QvMeasure_Score"));
    ASSERT_TRUE(kept && score);
    void* h = nullptr;
    ASSERT_EQ(engine.init(&h), QV_OK);
    std::vector<Feature> cards, frames;
    QTextStream in(&manifest);
    // The first line is the header.
    in.readLine();
    // Reading stops once 20 persons are usable; rows not marked east_asian are passed over.
    while (!in.atEnd() && cards.size() < 20) {
        const QStringList row = in.readLine().split(',');
        if (row.size() < 3 || row[2] != "east_asian")
            continue;
        const QString dir = kCalib + "/" + row[0];
        qv::faces::BgrImage card(qv::faces::MakeCard(QImage(dir + "/00.jpg")));
        qv::faces::BgrImage frame(FrameOf(QImage(dir + "/01.jpg"), 170, 90, 300));
        EngineFaceResult face{};
        // A person is left out when either picture is refused, so more than 20 rows may be read.
        if (engine.card(h, &card.image) != QV_OK || engine.face(h, 0, &frame.image, &face) != QV_OK)
            continue;
        Feature c(QV_MEASURE_FEATURE_SIZE), f(QV_MEASURE_FEATURE_SIZE);
        // Slot 0 gives the card's kept descriptor and slot 1 the frame's; each call must return
        // the full length.
        ASSERT_EQ(kept(h, 0, c.data(), QV_MEASURE_FEATURE_SIZE), QV_MEASURE_FEATURE_SIZE);
        ASSERT_EQ(kept(h, 1, f.data(), QV_MEASURE_FEATURE_SIZE), QV_MEASURE_FEATURE_SIZE);
        cards.push_back(std::move(c));
        frames.push_back(std::move(f));
    }
    EXPECT_EQ(engine.uninit(h), QV_OK);
    ASSERT_EQ(cards.size(), 20u);
    int holders = 0, strangers = 0;
    for (size_t i = 0; i < cards.size(); ++i) {
        // Twenty holder pairs, and 20 * 19 = 380 stranger pairs, every card against every other
        // person's frame.
        holders += score(cards[i].data(), frames[i].data(), QV_MEASURE_FEATURE_SIZE) >= 0.82f;
        for (size_t j = 0; j < frames.size(); ++j)
            strangers += i != j &&
                         score(cards[i].data(), frames[j].data(), QV_MEASURE_FEATURE_SIZE) >= 0.82f;
    }
    RecordProperty("holders", holders);
    RecordProperty("strangers", strangers);
    // 380 stranger pairs: at most one (0.3 %), a margin over the calibrated 0.01 % for so few.
    // Holders: the threshold that strict passes about 63 % of East Asian genuine pairs of
    // persons left out of the fit; these are pictures the comparison was fitted on.
    EXPECT_LE(strangers, 1);
    EXPECT_GE(holders, 10) << "of 20";
}
