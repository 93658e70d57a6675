#pragma once

#include "attempt.h"
#include "comparison_engine.h"
#include "liveness_check.h"
#include "pixel_buffer.h"
#include "settings/station_settings.h"
#include "station_activity.h"
#include "station_display.h"

#include <QElapsedTimer>
#include <QImage>
#include <QRect>
#include <QSize>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <optional>

namespace qv {

class FrameSource;

// The largest centred rectangle of the panel's proportions inside a w x h frame.
QRect computeViewport(int frameWidth, int frameHeight, QSize panel);
// Height of the live photo for a viewport shown 360 pixels wide.
int livePhotoHeight(const QRect& viewport);
// The viewport of a frame as an upright blue-green-red bitmap (Format_BGR888); grey frames
// spread to three channels, four-channel frames lose their alpha. Null for other frames.
QImage frameToBitmap(const cv::Mat& frame, const QRect& viewport, bool bottomUp = false);
// The face rectangle widened by a tenth of its width and a sixth of its height on each side,
// cut at the buffer's border.
QRect faceCropRect(const FaceBox& face, int bufferWidth, int bufferHeight);
// A complete BMP file image of `image`.
QByteArray bmpImage(const QImage& image);

// The frame timer's work: one call per 100 ms tick. The caller switches its timer off around
// tick().
class FrameLoop {
public:
    struct Deps {
        Attempt& attempt;                          // told what the camera and the engine saw
        DeviceState& devices;                      // written: the camera's flag and the viewport
        std::function<StationActivity()> activity; // the tick pauses as it says
        const StationSettings& settings;
        StationDisplay& display;
        VoicePlayer& voice;
        FrameSource& camera;
        ComparisonEngine* engine; // may be null; an attempt only runs with one
        // Milliseconds on a steady clock; null: the loop's own.
        std::function<qint64()> steadyMs = {};
        // The way the head-turn check asks to turn; null: drawn at random.
        std::function<TurnDirection()> chooseTurn = {};
    };

    // A camera that is missing or lost is tried again no sooner than this.
    static constexpr qint64 kCameraRetryMs = 2000;

    explicit FrameLoop(Deps deps);

    // False when the tick was skipped (records page shown, service query).
    bool tick();

    // The head-turn check of the running attempt, if one is under way.
    const LivenessCheck* livenessCheck() const { return check_ ? &*check_ : nullptr; }

    const QImage& frameBitmap() const { return frameBitmap_; }

private:
    bool takeFrame();
    void loseCamera();
    qint64 nowMs() const;
    void attemptStep();
    void showWithoutCamera();
    bool livenessWanted() const;
    void startCheck(const FaceBox& face, float score);
    void checkStep(int code, const FaceBox& face);
    void keepFaceCrop(const FaceBox& face);

    Deps d_;
    QElapsedTimer steady_;
    std::optional<qint64> lastOpenAttempt_;
    bool cameraDelivering_ = false; // frames came since the last open: a loss is worth a line
    cv::Mat frame_;
    QImage frameBitmap_;
    PixelBuffer livePixels_;
    QSize lastFrameSize_; // of the latest frame shown, for the picture without a camera
    std::optional<LivenessCheck> check_;
    uint64_t checkAttempt_ = 0; // the attempt the check belongs to
};

} // namespace qv
