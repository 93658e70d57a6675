/*
 * Turns each timer tick into one camera frame on screen and, during an attempt, one step of face
 * matching. takeFrame opens or reads the camera, and loseCamera resets it for a timed retry. The
 * frame is cropped to the panel's proportions, converted to a BGR888 bitmap and shown with the
 * attempt's overlay. While the attempt is comparing, attemptStep hands the bare bitmap to the
 * engine and either passes the attempt or starts a head-turn check, which checkStep feeds on later
 * ticks until it decides. The check is dropped once its attempt leaves Checking or changes.
 */
#include "frame_loop.h"

#include "camera.h"
#include "core/logging.h"

#include <QBuffer>
#include <QPainter>
#include <QRandomGenerator>
#include <cmath>
#include <cstring>
#include <exception>

namespace qv {

// A 640x480 frame in a 400x400 panel is wider than the panel, so it keeps its height and takes
// width 480 at x (640-480)/2 = 80. Any non-positive size returns the frame itself, clamped to
// zero, at the origin.
QRect computeViewport(int w, int h, QSize panel) {
    if (w <= 0 || h <= 0 || panel.width() <= 0 || panel.height() <= 0)
        return QRect(0, 0, std::max(w, 0), std::max(h, 0));
    const float panelAspect =
        static_cast<float>(panel.width()) / static_cast<float>(panel.height());
    const float frameAspect = static_cast<float>(w) / static_cast<float>(h);
    // A narrower frame keeps its width instead: 300x600 in a 400x200 panel gives height 300/2 =
    // 150 at y 225.
    if (frameAspect < panelAspect) {
        const int height = static_cast<int>(static_cast<float>(w) / panelAspect);
        return QRect(0, (h - height) / 2, w, height);
    }
    const int width = static_cast<int>(static_cast<float>(h) * panelAspect);
    return QRect((w - width) / 2, 0, width, h);
}

// Integer arithmetic: a 480x360 viewport gives 360*360/480 = 270, and a zero width gives 0.
int livePhotoHeight(const QRect& viewport) {
    return viewport.width() > 0 ? viewport.height() * 360 / viewport.width() : 0;
}

// The viewport is clipped to the frame first, so a viewport reaching past the frame yields just
// the overlap, and one wholly outside yields a null image.
QImage frameToBitmap(const cv::Mat& frame, const QRect& viewport, bool bottomUp) {
    if (frame.empty() || frame.depth() != CV_8U)
        return {};
    const QRect r = viewport.intersected(QRect(0, 0, frame.cols, frame.rows));
    if (r.isEmpty())
        return {};
    const int channels = frame.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        return {};
    QImage out(r.width(), r.height(), QImage::Format_BGR888);
    for (int y = 0; y < r.height(); ++y) {
        const int srcRow = bottomUp ? frame.rows - 1 - (r.y() + y) : r.y() + y;
        const uchar* src = frame.ptr<uchar>(srcRow) + r.x() * channels;
        uchar* dst = out.scanLine(y);
        // Three-channel rows are taken as blue-green-red already and copied whole. A grey frame
        // repeats its one byte into all three channels, and a four-channel frame keeps its first
        // three.
        if (channels == 3) {
            std::memcpy(dst, src, static_cast<size_t>(r.width()) * 3);
        } else {
            for (int x = 0; x < r.width(); ++x) {
                const uchar* p = src + x * channels;
                dst[3 * x] = p[0];
                dst[3 * x + 1] = channels == 1 ? p[0] : p[1];
                dst[3 * x + 2] = channels == 1 ? p[0] : p[2];
            }
        }
    }
    return out;
}

// Uses integer tenths and sixths: a 100x120 box grows by 10 left and right and by 20 up and down
// before the buffer's edges cut it. A box outside the buffer comes out with a non-positive size,
// which isEmpty reports.
QRect faceCropRect(const FaceBox& f, int bufferWidth, int bufferHeight) {
    const int dx = (f.Right - f.Left) / 10;
    const int dy = (f.Bottom - f.Top) / 6;
    const int x0 = std::max(f.Left - dx, 0);
    const int y0 = std::max(f.Top - dy, 0);
    const int x1 = std::min(f.Right + dx, bufferWidth);
    const int y1 = std::min(f.Bottom + dy, bufferHeight);
    return QRect(QPoint(x0, y0), QSize(x1 - x0, y1 - y0));
}

QByteArray bmpImage(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

FrameLoop::FrameLoop(Deps deps) : d_(std::move(deps)) {
    steady_.start();
}

qint64 FrameLoop::nowMs() const {
    return d_.steadyMs ? d_.steadyMs() : steady_.elapsed();
}

// True only when a frame was read. A closed camera is opened at most once per kCameraRetryMs; the
// first try happens at once because lastOpenAttempt_ starts empty. Even a successful open returns
// false, so reading starts on the next tick. A failed read or an exception goes to loseCamera.
bool FrameLoop::takeFrame() {
    DeviceState& dev = d_.devices;
    try {
        if (!dev.CameraOpen) {
            const qint64 now = nowMs();
            if (lastOpenAttempt_ && now - *lastOpenAttempt_ < kCameraRetryMs)
                return false;
            lastOpenAttempt_ = now;
            dev.CameraOpen = d_.camera.open();
            return false;
        }
        if (d_.camera.read(frame_)) {
            if (!cameraDelivering_)
                qCInfo(lcDevice) << "camera delivers frames";
            cameraDelivering_ = true;
            return true;
        }
    } catch (const std::exception& e) {
        // No camera fault may reach the event loop: it is a lost camera like any other.
        qCDebug(lcDevice) << "camera fault:" << e.what();
    }
    loseCamera();
    return false;
}

// Stamping lastOpenAttempt_ makes the next open wait a full kCameraRetryMs. The warning only
// follows a camera that had delivered frames, so repeated failed opens log nothing.
void FrameLoop::loseCamera() {
    DeviceState& dev = d_.devices;
    try {
        d_.camera.release();
    } catch (const std::exception& e) {
        qCDebug(lcDevice) << "camera release fault:" << e.what();
    }
    if (dev.CameraOpen && cameraDelivering_)
        qCWarning(lcDevice) << "camera lost, retrying every" << kCameraRetryMs / 1000 << "s";
    dev.CameraOpen = false;
    cameraDelivering_ = false;
    lastOpenAttempt_ = nowMs();
}

namespace {
void drawOverlay(QImage& image, const AttemptState& st) {
    if (!st.OverlayVisible || st.OverlayText.isEmpty())
        return;
    QPainter p(&image);
    QFont font;
    font.setPointSize(12);
    p.setFont(font);
    p.setPen(QColor(0, 0, 255));
    p.drawText(QRect(4, 8, image.width() - 4, image.height() - 8), Qt::AlignLeft | Qt::AlignTop,
               st.OverlayText);
}

// Right and Bottom are exclusive here: Left 10 and Right 110 give the corner 109 and a width of
// 100.
QRect boxOf(const FaceBox& f) {
    return {QPoint(f.Left, f.Top), QPoint(f.Right - 1, f.Bottom - 1)};
}
} // namespace

// A paused tick returns false without touching the camera. A tick without a frame reports the
// loss, shows the dark picture and still returns true.
bool FrameLoop::tick() {
    const AttemptState& st = d_.attempt.view();
    DeviceState& dev = d_.devices;
    if (d_.activity().frameTicksPaused())
        return false;

    if (!takeFrame()) {
        d_.attempt.cameraLost(); // counts only while an attempt runs
        showWithoutCamera();
        return true;
    }
    if (dev.RecomputeViewport) {
        dev.RecomputeViewport = false;
        dev.FrameViewport = computeViewport(frame_.cols, frame_.rows, d_.display.videoPanelSize());
        d_.display.setLivePhotoHeight(livePhotoHeight(dev.FrameViewport));
    }
    frameBitmap_ = frameToBitmap(frame_, dev.FrameViewport);
    if (frameBitmap_.isNull()) // a frame smaller than the viewport: take it whole next time
        dev.RecomputeViewport = true;

    // A check belongs to its attempt: a card read anew (or an attempt ended) leaves it behind.
    if (check_ &&
        (d_.attempt.phase() != Attempt::Phase::Checking || d_.attempt.id() != checkAttempt_))
        check_.reset();
    // The step runs before drawOverlay, so the engine, the face crop and the passed picture all
    // get the bare frame.
    if (st.Comparing)
        attemptStep();

    // A null bitmap has already gone through attemptStep, which reports it unusable, but nothing
    // is shown for it.
    if (frameBitmap_.isNull())
        return true;
    lastFrameSize_ = frameBitmap_.size();
    drawOverlay(frameBitmap_, st);
    d_.display.showTurnGuide(check_ ? check_->guide() : TurnGuide{});
    d_.display.showFrame(frameBitmap_);
    return true;
}

// Without frames the video would stand still on its last picture, and an attempt's verdict would
// never be seen there: while an attempt runs or shows its verdict the video turns dark and
// carries the prompt.
void FrameLoop::showWithoutCamera() {
    const Attempt::Phase phase = d_.attempt.phase();
    if (phase != Attempt::Phase::Comparing && phase != Attempt::Phase::Checking &&
        phase != Attempt::Phase::Ended)
        return;
    const QSize size = lastFrameSize_.isValid() ? lastFrameSize_ : d_.display.videoPanelSize();
    if (size.isEmpty())
        return;
    QImage dark(size, QImage::Format_BGR888);
    dark.fill(Qt::black);
    drawOverlay(dark, d_.attempt.view());
    // No frame measures the turn any more: a guide left standing would be stale.
    d_.display.showTurnGuide(TurnGuide{});
    d_.display.showFrame(dark);
}

// While a check is under way, every frame goes to checkStep whatever the engine found. Otherwise
// only a frame with exactly one face is cropped and compared.
void FrameLoop::attemptStep() {
    Attempt& attempt = d_.attempt;
    if (!BitmapToPixelBuffer(frameBitmap_, livePixels_)) {
        attempt.frameUnusable();
        return;
    }
    if (!d_.engine)
        return;
    FaceBox face;
    const int code = d_.engine->faceFeature(livePixels_, face);
    if (check_) {
        checkStep(code, face);
        return;
    }
    if (code != 0 || face.FaceCount != 1)
        return;
    keepFaceCrop(face);

    float score = 0.0f;
    int32_t result = 0;
    // A nonzero return, or a result of zero or less, drops the frame, and the next tick tries
    // again.
    if (d_.engine->compare(d_.settings.Sense, score, result) != 0 || result <= 0)
        return;
    if (livenessWanted())
        startCheck(face, score);
    else
        attempt.pass(score, frameBitmap_.copy());
}

void FrameLoop::keepFaceCrop(const FaceBox& face) {
    const QRect crop = faceCropRect(face, livePixels_.Width, livePixels_.Height);
    if (!crop.isEmpty())
        d_.attempt.faceSeen(
            bmpImage(frameBitmap_.copy(crop).convertToFormat(QImage::Format_RGB32)));
}

bool FrameLoop::livenessWanted() const {
    return d_.settings.liveness && d_.engine && d_.engine->providesLandmarks();
}

// The matching frame's landmarks become the reference that all later parallax is measured against;
// without them no check starts. checkAttempt_ ties the check to this attempt for the test in tick.
void FrameLoop::startCheck(const FaceBox& face, float score) {
    LivenessFrame matched;
    matched.faceCount = face.FaceCount;
    matched.box = boxOf(face);
    matched.compared = true;
    matched.score = score;
    // Without the matching frame's landmarks there is nothing to measure the turn against: the
    // next matching frame starts the check.
    if (d_.engine->faceLandmarks(matched.points) != 0)
        return;
    matched.hasLandmarks = true;
    const TurnDirection asked =
        d_.chooseTurn ? d_.chooseTurn()
                      : (QRandomGenerator::global()->bounded(2) == 0 ? TurnDirection::Left
                                                                     : TurnDirection::Right);
    LivenessCheck::Limits limits;
    limits.threshold = d_.settings.Sense;
    check_.emplace(asked, matched, nowMs(), limits);
    checkAttempt_ = d_.attempt.id();
    qCInfo(lcStation) << "liveness check: asked to turn"
                      << (asked == TurnDirection::Left ? "left" : "right");
    d_.attempt.checkStarted(asked, limits.windowMs);
    d_.voice.play(asked == TurnDirection::Left ? VoiceClip::TurnLeft : VoiceClip::TurnRight);
}

// Landmarks and a comparison are fetched only for exactly one face, so any other frame reaches the
// check without landmarks and counts as missed. On Running, the look prompt plays once, on the
// step where the turn first counts. On Passed, the attempt passes with this frame's score.
void FrameLoop::checkStep(int code, const FaceBox& face) {
    LivenessFrame frame;
    frame.faceCount = face.FaceCount;
    frame.box = boxOf(face);
    float score = 0.0f;
    if (code == 0 && face.FaceCount == 1) {
        keepFaceCrop(face);
        frame.hasLandmarks = d_.engine->faceLandmarks(frame.points) == 0;
        int32_t result = 0;
        frame.compared = d_.engine->compare(d_.settings.Sense, score, result) == 0;
        frame.score = score;
    }
    const bool wasTurned = check_->turned();
    switch (check_->step(frame, nowMs())) {
    case LivenessCheck::Verdict::Running:
        d_.attempt.checkProgress(check_->turned(), check_->asked());
        if (check_->turned() && !wasTurned)
            d_.voice.play(VoiceClip::Look);
        return;
    case LivenessCheck::Verdict::Passed:
        qCInfo(lcStation) << "liveness check passed; parallax" << check_->bestParallax();
        check_.reset();
        d_.attempt.pass(score, frameBitmap_.copy());
        return;
    case LivenessCheck::Verdict::Failed: {
        qCWarning(lcStation).nospace()
            << "liveness check refused: " << LivenessCheck::describe(check_->failure())
            << " (asked " << (check_->asked() == TurnDirection::Left ? "left" : "right")
            << ", parallax " << check_->bestParallax() << ")";
        // Read before reset destroys the check.
        const float best = check_->bestScore();
        check_.reset();
        d_.attempt.checkRefused(best);
        return;
    }
    }
}

} // namespace qv
