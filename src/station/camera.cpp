#include "camera.h"

#include "core/logging.h"

#include <QFileInfo>
#include <exception>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

namespace qv {

namespace {

// A stream that does not answer may hold the frame tick this long, no longer.
constexpr int kStreamTimeoutMs = 1500;

void silenceOpenCv() {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenCV's own warnings would repeat at every retry; the frame loop logs what matters.
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        // FFmpeg's messages go through OpenCV only when this is set; quiet = AV_LOG_QUIET.
        if (qEnvironmentVariableIsEmpty("OPENCV_FFMPEG_LOGLEVEL"))
            qputenv("OPENCV_FFMPEG_LOGLEVEL", "-8");
    });
}

} // namespace

Camera::Camera(QString source) : source_(std::move(source)) {
    silenceOpenCv();
    bool ok = false;
    index_ = source_.trimmed().toInt(&ok);
    isDevice_ = ok && index_ >= 0;
    isStream_ = !isDevice_ && source_.contains(QLatin1StringView("://"));
}

Camera::~Camera() {
    release();
}

bool Camera::open() {
    release();
    // Only a regular file can be a video: a folder, a device node or a FIFO is never handed to
    // a decoder that might block or probe on it.
    if (!isDevice_ && !isStream_ && !QFileInfo(source_).isFile())
        return false;
    try {
        auto cap = std::make_unique<cv::VideoCapture>();
        // One backend each, named: probing every backend in turn leaks threads and descriptors
        // in some of them when the source is not a video.
        const bool opened = isDevice_
                                ? cap->open(index_, cv::CAP_V4L2)
                                : cap->open(source_.toStdString(), cv::CAP_FFMPEG,
                                            {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, kStreamTimeoutMs,
                                             cv::CAP_PROP_READ_TIMEOUT_MSEC, kStreamTimeoutMs});
        if (!opened || !cap->isOpened())
            return false;
        capture_ = std::move(cap);
    } catch (const std::exception& e) {
        qCDebug(lcDevice) << "camera open failed:" << e.what();
        return false;
    }
    qCDebug(lcDevice).noquote() << "camera opened:" << source_;
    return true;
}

bool Camera::read(cv::Mat& frame) {
    if (!capture_)
        return false;
    try {
        if (capture_->read(frame) && !frame.empty())
            return true;
        if (isDevice_)
            return false;
        // A video file starts again from its first frame.
        capture_->set(cv::CAP_PROP_POS_FRAMES, 0);
        return capture_->read(frame) && !frame.empty();
    } catch (const std::exception& e) {
        // A file damaged while it plays: the camera is lost, the frame loop reopens it later.
        qCDebug(lcDevice) << "camera read failed:" << e.what();
        return false;
    }
}

void Camera::release() {
    if (!capture_)
        return;
    try {
        capture_->release();
    } catch (const std::exception& e) {
        qCDebug(lcDevice) << "camera release failed:" << e.what();
    }
    capture_.reset();
    qCDebug(lcDevice).noquote() << "camera released:" << source_;
}

} // namespace qv
