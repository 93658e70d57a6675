#include "camera.h"

#include "core/logging.h"

#include <opencv2/videoio.hpp>

namespace qv {

Camera::Camera(QString source) : source_(std::move(source)) {
    bool ok = false;
    index_ = source_.trimmed().toInt(&ok);
    isDevice_ = ok && index_ >= 0;
}

Camera::~Camera() = default;

bool Camera::open() {
    release();
    auto cap = std::make_unique<cv::VideoCapture>();
    const bool opened =
        isDevice_ ? cap->open(index_, cv::CAP_V4L2) : cap->open(source_.toStdString(), cv::CAP_ANY);
    if (!opened || !cap->isOpened())
        return false;
    capture_ = std::move(cap);
    qCInfo(lcDevice).noquote() << "camera opened:" << source_;
    return true;
}

bool Camera::read(cv::Mat& frame) {
    if (!capture_)
        return false;
    if (capture_->read(frame) && !frame.empty())
        return true;
    if (isDevice_)
        return false;
    // A video file starts again from its first frame.
    capture_->set(cv::CAP_PROP_POS_FRAMES, 0);
    return capture_->read(frame) && !frame.empty();
}

void Camera::release() {
    if (capture_) {
        capture_->release();
        capture_.reset();
        qCInfo(lcDevice).noquote() << "camera released:" << source_;
    }
}

} // namespace qv
