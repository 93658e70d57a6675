// Makes a short looping "camera" video of one person from a still photo: the face drifts across
// the frame, turns a little and the light changes, as in front of a real station camera.
// Usage: make-demo-video PHOTO OUT.avi [SECONDS]
#include <cmath>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PHOTO OUT.avi [SECONDS]\n", argv[0]);
        return 2;
    }
    const cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read photo %s\n", argv[1]);
        return 1;
    }
    const double seconds = argc > 3 ? std::stod(argv[3]) : 8.0;
    const double fps = 10.0;
    const cv::Size size(640, 480);
    cv::VideoWriter out(argv[2], cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    if (!out.isOpened()) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }

    // A plain room behind the person: a vertical gradient.
    cv::Mat room(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y)
        room.row(y).setTo(cv::Scalar(150 - y / 8, 140 - y / 10, 120 - y / 12));

    const int frames = static_cast<int>(seconds * fps);
    // A person at a station stands close: the head fills most of the frame height.
    const double base = 460.0 / photo.rows;
    for (int i = 0; i < frames; ++i) {
        const double t = i / fps;
        const double scale = base * (1.0 + 0.05 * std::sin(t * 0.9));
        const double angle = 5.0 * std::sin(t * 1.3);
        const double light = 1.0 + 0.18 * std::sin(t * 0.7);
        const cv::Point2f centre(static_cast<float>(320 + 30 * std::sin(t * 0.6)),
                                 static_cast<float>(245 + 12 * std::sin(t * 1.1)));

        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(photo.cols / 2.0f, photo.rows / 2.0f),
                                            angle, scale);
        m.at<double>(0, 2) += centre.x - photo.cols / 2.0;
        m.at<double>(1, 2) += centre.y - photo.rows / 2.0;
        cv::Mat frame = room.clone();
        cv::Mat mask(photo.size(), CV_8UC1, cv::Scalar(255));
        cv::Mat warped, warpedMask;
        cv::warpAffine(photo, warped, m, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpAffine(mask, warpedMask, m, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT);
        warped.copyTo(frame, warpedMask);
        frame.convertTo(frame, -1, light, 0);
        out.write(frame);
    }
    return 0;
}
