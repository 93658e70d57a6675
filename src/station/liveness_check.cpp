#include "liveness_check.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// The points a flat picture carries along rigidly: the jaw's outline and the eyes. The nose tip
// and nostrils stand furthest out of that outline on a real head.
constexpr int kOutline[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                            15, 16, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47};
constexpr int kNose[] = {30, 31, 32, 33, 34, 35};

double mean(const std::array<float, FaceLandmarks::kCount>& v, int from, int to) {
    double s = 0.0;
    for (int i = from; i <= to; ++i)
        s += v[i];
    return s / (to - from + 1);
}

} // namespace

double noseParallax(const FaceLandmarks& r, const FaceLandmarks& c) {
    // Least-squares affine map of the outline from the reference view to this one.
    double rx = 0, ry = 0, cx = 0, cy = 0;
    for (const int i : kOutline) {
        rx += r.x[i];
        ry += r.y[i];
        cx += c.x[i];
        cy += c.y[i];
    }
    const double n = std::size(kOutline);
    rx /= n;
    ry /= n;
    cx /= n;
    cy /= n;
    double sxx = 0, sxy = 0, syy = 0, ux = 0, uy = 0, vx = 0, vy = 0;
    for (const int i : kOutline) {
        const double px = r.x[i] - rx, py = r.y[i] - ry;
        const double qx = c.x[i] - cx, qy = c.y[i] - cy;
        sxx += px * px;
        sxy += px * py;
        syy += py * py;
        ux += qx * px;
        uy += qx * py;
        vx += qy * px;
        vy += qy * py;
    }
    const double det = sxx * syy - sxy * sxy;
    if (!(std::abs(det) > 1e-9))
        return 0.0;
    // [a b; c d] = [ux uy; vx vy] * inverse([sxx sxy; sxy syy])
    const double a = (ux * syy - uy * sxy) / det, b = (uy * sxx - ux * sxy) / det;
    const double cc = (vx * syy - vy * sxy) / det, d = (vy * sxx - vx * sxy) / det;
    const double scale = std::sqrt(std::abs(a * d - b * cc));
    const double width = std::hypot(r.x[16] - r.x[0], r.y[16] - r.y[0]) * scale;
    // The face's sideways axis in this view: from one eye to the other.
    double ex = mean(c.x, 42, 47) - mean(c.x, 36, 41);
    double ey = mean(c.y, 42, 47) - mean(c.y, 36, 41);
    const double el = std::hypot(ex, ey);
    if (!(width > 1e-6) || !(el > 1e-6))
        return 0.0;
    ex /= el;
    ey /= el;
    double along = 0.0;
    for (const int i : kNose) {
        const double px = r.x[i] - rx, py = r.y[i] - ry;
        const double predictedX = cx + a * px + b * py;
        const double predictedY = cy + cc * px + d * py;
        along += (c.x[i] - predictedX) * ex + (c.y[i] - predictedY) * ey;
    }
    return along / static_cast<double>(std::size(kNose)) / width;
}

double yawRatio(const FaceLandmarks& p) {
    const double span = p.x[15] - p.x[1];
    return std::abs(span) > 1e-6 ? (p.x[30] - p.x[1]) / span : 0.5;
}

double boxOverlap(const QRect& a, const QRect& b) {
    const QRect i = a.intersected(b);
    if (i.isEmpty())
        return 0.0;
    const double smaller = std::min(static_cast<double>(a.width()) * a.height(),
                                    static_cast<double>(b.width()) * b.height());
    return smaller > 0 ? static_cast<double>(i.width()) * i.height() / smaller : 0.0;
}

LivenessCheck::LivenessCheck(TurnDirection asked, const LivenessFrame& matched, qint64 nowMs,
                             Limits limits)
    : asked_(asked), limits_(limits), startMs_(nowMs), reference_(matched.points),
      lastBox_(matched.box), bestScore_(matched.score) {}

const char* LivenessCheck::describe(Failure failure) {
    switch (failure) {
    case Failure::None:
        return "none";
    case Failure::FaceLost:
        return "the face left the picture";
    case Failure::SeveralFaces:
        return "a second face came into the picture";
    case Failure::FaceJumped:
        return "the face jumped (another face took its place)";
    case Failure::IdentityLost:
        return "the tracked face no longer resembled the card (another person)";
    case Failure::WrongWay:
        return "the head turned the other way";
    case Failure::NoTurn:
        return "no head turn with depth within the window";
    case Failure::NoFrontalMatch:
        return "no frontal frame matched the card after the turn";
    }
    return "unknown";
}

LivenessCheck::Verdict LivenessCheck::fail(Failure failure) {
    verdict_ = Verdict::Failed;
    failure_ = failure;
    return verdict_;
}

LivenessCheck::Verdict LivenessCheck::step(const LivenessFrame& f, qint64 nowMs) {
    if (verdict_ != Verdict::Running)
        return verdict_;
    if (f.faceCount > 1)
        return fail(Failure::SeveralFaces);
    if (f.faceCount == 1 && boxOverlap(f.box, lastBox_) < limits_.minOverlap)
        return fail(Failure::FaceJumped);
    if (f.faceCount == 1)
        lastBox_ = f.box;
    if (f.faceCount == 1 && f.hasLandmarks) {
        missed_ = 0;
        if (f.compared) {
            bestScore_ = std::max(bestScore_, f.score);
            if (f.score < limits_.identityFloor)
                return fail(Failure::IdentityLost);
        }
        const double toward =
            noseParallax(reference_, f.points) * (asked_ == TurnDirection::Left ? 1.0 : -1.0);
        bestParallax_ = std::max(bestParallax_, toward);
        if (!turned_ && toward <= -limits_.turnParallax)
            return fail(Failure::WrongWay);
        if (toward >= limits_.turnParallax)
            turned_ = true;
        else if (turned_ && std::abs(toward) <= limits_.frontalParallax && f.compared &&
                 f.score >= limits_.threshold) {
            verdict_ = Verdict::Passed;
            return verdict_;
        }
    } else if (++missed_ > limits_.maxMissedFrames) {
        return fail(Failure::FaceLost);
    }
    if (nowMs - startMs_ > limits_.windowMs)
        return fail(turned_ ? Failure::NoFrontalMatch : Failure::NoTurn);
    return verdict_;
}

} // namespace qv
