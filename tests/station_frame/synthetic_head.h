// Landmarks of a synthetic head and of a flat picture of it, seen by a pin-hole camera: a real
// head turns its nose (which stands 35 units out of the face) against its outline (up to 50
// units behind); a picture is flat and only moves, tilts and turns as a plane.
#pragma once

#include "station/comparison_engine.h"
#include "station/liveness_check.h"

#include <QRect>
#include <array>
#include <cmath>

namespace qv::test {

struct Point3 {
    double x, y, z;
};

// Where the head or picture is and how it is turned: degrees; yaw > 0 turns the nose towards
// the picture's right (the person's own left).
struct HeadPose {
    double yaw = 0, pitch = 0, roll = 0;
    double dx = 0, dy = 0; // in frame pixels
    double scale = 1;      // nearer (> 1) or farther
};

inline std::array<Point3, 68> headModel() {
    std::array<Point3, 68> p{};
    const double pi = 3.14159265358979323846;
    for (int i = 0; i <= 16; ++i) { // jaw: ear to ear over the chin, its sides far back
        const double t = pi * i / 16.0;
        p[i] = {-70 * std::cos(t), -10 + 100 * std::sin(t), -50 * std::abs(std::cos(t)) - 10};
    }
    for (int i = 0; i < 5; ++i) { // brows
        p[17 + i] = {-55 + 10.0 * i, -45, 0};
        p[22 + i] = {15 + 10.0 * i, -45, 0};
    }
    const double bridge[4][2] = {{-35, 10}, {-22, 18}, {-10, 26}, {0, 35}};
    for (int i = 0; i < 4; ++i)
        p[27 + i] = {0, bridge[i][0], bridge[i][1]};
    const double nostrils[5][2] = {{-15, 20}, {-8, 24}, {0, 26}, {8, 24}, {15, 20}};
    for (int i = 0; i < 5; ++i)
        p[31 + i] = {nostrils[i][0], 10, nostrils[i][1]};
    for (int i = 0; i < 6; ++i) { // eyes
        const double a = 2 * pi * i / 6.0;
        p[36 + i] = {-32 - 12 * std::cos(a), -28 - 5 * std::sin(a), 0};
        p[42 + i] = {32 - 12 * std::cos(a), -28 - 5 * std::sin(a), 0};
    }
    for (int i = 0; i < 12; ++i) { // mouth
        const double a = 2 * pi * i / 12.0;
        p[48 + i] = {-25 * std::cos(a), 40 - 10 * std::sin(a), 12};
    }
    for (int i = 0; i < 8; ++i) {
        const double a = 2 * pi * i / 8.0;
        p[60 + i] = {-15 * std::cos(a), 40 - 4 * std::sin(a), 12};
    }
    return p;
}

// The camera's view (focal length 600 px, the face 600 units away, centred at 320, 240).
inline LivenessFrame view(std::array<Point3, 68> model, const HeadPose& pose, bool flat,
                          float score = 0.95f) {
    const double d2r = 3.14159265358979323846 / 180.0;
    const double cy = std::cos(pose.yaw * d2r), sy = std::sin(pose.yaw * d2r);
    const double cp = std::cos(pose.pitch * d2r), sp = std::sin(pose.pitch * d2r);
    const double cr = std::cos(pose.roll * d2r), sr = std::sin(pose.roll * d2r);
    LivenessFrame f;
    f.faceCount = 1;
    f.hasLandmarks = true;
    f.compared = true;
    f.score = score;
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (int i = 0; i < 68; ++i) {
        Point3 q = model[static_cast<size_t>(i)];
        if (flat) // a photo of the frontal face: every point on the picture's plane
            q.z = 0;
        const double x1 = cr * q.x - sr * q.y, y1 = sr * q.x + cr * q.y, z1 = q.z;
        const double y2 = cp * y1 - sp * z1, z2 = sp * y1 + cp * z1, x2 = x1;
        const double x3 = cy * x2 + sy * z2, z3 = -sy * x2 + cy * z2, y3 = y2;
        const double depth = 600.0 / pose.scale - z3;
        const double u = 320 + pose.dx + 600.0 * x3 / depth;
        const double v = 240 + pose.dy + 600.0 * y3 / depth;
        f.points.x[static_cast<size_t>(i)] = static_cast<float>(u);
        f.points.y[static_cast<size_t>(i)] = static_cast<float>(v);
        minX = std::min(minX, u);
        maxX = std::max(maxX, u);
        minY = std::min(minY, v);
        maxY = std::max(maxY, v);
    }
    f.box = QRect(QPoint(static_cast<int>(minX), static_cast<int>(minY) - 40),
                  QPoint(static_cast<int>(maxX), static_cast<int>(maxY)));
    return f;
}

inline LivenessFrame headView(const HeadPose& pose, float score = 0.95f) {
    return view(headModel(), pose, false, score);
}
inline LivenessFrame pictureView(const HeadPose& pose, float score = 0.95f) {
    return view(headModel(), pose, true, score);
}

} // namespace qv::test
