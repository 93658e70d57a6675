#pragma once

#include <QString>
#include <memory>
#include <opencv2/core/mat.hpp>

namespace cv {
class VideoCapture;
}

namespace qv {

// Where frames come from. The station's camera is OpenCV's; tests feed frames of their own.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual bool open() = 0;
    // False when no frame came (the caller releases and reopens later).
    virtual bool read(cv::Mat& frame) = 0;
    virtual void release() = 0;
};

// A camera by device index ("0"), or a video file or stream played in a loop (any other text).
// OpenCV's faults end up as a missing frame, never as an exception.
class Camera final : public FrameSource {
public:
    explicit Camera(QString source = QStringLiteral("0"));
    ~Camera() override;

    bool open() override;
    bool read(cv::Mat& frame) override;
    void release() override;

    const QString& source() const { return source_; }
    bool isDevice() const { return isDevice_; }

private:
    QString source_;
    bool isDevice_ = true;
    bool isStream_ = false; // a URL rather than a file
    int index_ = 0;
    std::unique_ptr<cv::VideoCapture> capture_;
};

} // namespace qv
