// The OpenCV camera over sources that are not cameras or videos: no exception, no thread or
// descriptor left behind by a failed attempt.
#include "station/camera.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <opencv2/core/mat.hpp>

namespace {

// Both tests need this video. Without it the first reports a failure for its cut-video case, and
// the second skips.
const QString kDemoVideo = QStringLiteral(QV_BIN_DIR "/demo/ke-lin.avi");

// Counts every entry but . and .., system ones included. On /proc/self/fd that is the process's
// open descriptors, and on /proc/self/task its threads.
int entries(const char* folder) {
    return static_cast<int>(QDir(QString::fromLatin1(folder))
                                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
                                .size());
}

QByteArray randomBytes(int size) {
    QByteArray b(size, '\0');
    // The fixed seed makes every call of one size return the same bytes, so runs repeat exactly.
    QRandomGenerator gen(11);
    for (char& c : b)
        c = static_cast<char>(gen.bounded(256));
    return b;
}

bool write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // True only if the file opened and every byte went out; a short write counts as failure.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Opens and reads like the frame loop; true when a frame came.
bool attempt(qv::Camera& camera) {
    bool frame = false;
    // `release` runs whether or not `open` succeeded, so a failed open must also leave nothing
    // held.
    EXPECT_NO_THROW({
        if (camera.open()) {
            cv::Mat m;
            frame = camera.read(m);
        }
        camera.release();
    });
    return frame;
}

TEST(Camera, BadSourcesGiveNoFrameAndLeaveNothingBehind) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray videoStart;
    QFile video(kDemoVideo);
    if (video.open(QIODevice::ReadOnly))
        videoStart = video.read(4096);

    struct Case {
        const char* what;
        QByteArray content; // written as the source file unless null
    };
    // `QByteArray("")` is empty but not null, so the empty case still writes a zero-byte file. The
    // missing-file and folder cases, whose content is null, write nothing.
    const Case cases[] = {
        {"text file", QByteArray("this is not a video\n")},
        {"file of random bytes", randomBytes(64 * 1024)},
        {"empty file", QByteArray("")},
        {"video cut after 4 KB", videoStart},
        {"missing file", QByteArray()},
        {"folder", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without the demo video this case would repeat the empty-file case, so it is reported as
        // a failure and skipped.
        if (QByteArray(c.what) == "video cut after 4 KB" && videoStart.isEmpty()) {
            ADD_FAILURE() << "demo video missing: " << kDemoVideo.toStdString();
            continue;
        }
        // Spaces become dashes, e.g. "missing file" gives "missing-file", a path that is never
        // created.
        QString source = dir.filePath(QString::fromLatin1(c.what).replace(' ', '-'));
        if (QByteArray(c.what) == "folder") {
            ASSERT_TRUE(QDir().mkpath(source));
        } else if (!c.content.isNull()) {
            ASSERT_TRUE(write(source, c.content));
        }

        qv::Camera camera(source);
        // The baseline is taken after one attempt, so one-time library loading is not counted.
        attempt(camera); // libraries load once; that is not a leak
        const int descriptors = entries("/proc/self/fd");
        const int threads = entries("/proc/self/task");
        // Five more attempts must each give no frame and leave descriptor and thread counts at the
        // baseline.
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(attempt(camera));
        EXPECT_EQ(entries("/proc/self/fd"), descriptors);
        EXPECT_EQ(entries("/proc/self/task"), threads);
    }
}

TEST(Camera, VideoDamagedWhilePlayingRaisesNothing) {
    if (!QFile::exists(kDemoVideo))
        GTEST_SKIP() << "demo video missing: " << kDemoVideo.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A copy is damaged, leaving the demo video itself intact.
    const QString path = dir.filePath(QStringLiteral("playing.avi"));
    ASSERT_TRUE(QFile::copy(kDemoVideo, path));

    qv::Camera camera(path);
    ASSERT_TRUE(camera.open());
    cv::Mat frame;
    // Five good reads put the camera mid-stream before the file is damaged.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(camera.read(frame));

    struct Damage {
        const char* what;
        std::function<bool()> apply;
    };
    // The size is taken before any damage, so the overwrite keeps the original length.
    const qint64 size = QFileInfo(path).size();
    const Damage damages[] = {
        {"overwritten with other data", [&] { return write(path, randomBytes(int(size))); }},
        {"cut to 1 KB", [&] { return QFile::resize(path, 1024); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // Both damages hit the same file in turn: the cut applies to the already overwritten copy.
        ASSERT_TRUE(d.apply());
        // Frames already buffered may still come; then reads fail or the loop restarts.
        for (int i = 0; i < 300; ++i)
            ASSERT_NO_THROW(camera.read(frame));
        EXPECT_FALSE(attempt(camera)) << "the damaged file does not open again";
    }
}

} // namespace
