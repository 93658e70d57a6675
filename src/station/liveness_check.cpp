/*
 * Tells a real head from a flat picture by nose parallax, and runs the head-turn check built on
 * it. noseParallax fits an affine map that carries the outline landmarks from the reference view
 * onto the current one, predicts the nose points from it, and measures their miss along the
 * eye-to-eye axis as a share of face width. noseParallaxProjective does the same with a
 * homography. LivenessCheck keeps the reference landmarks, the last face box and the running
 * bests. Each step tests face count, box continuity, identity, turn and return to frontal, then
 * the time window.
 */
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

// Both ends are included; callers average 36..41 and 42..47, the two eye groups of kOutline.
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
    // An outline with no spread in one direction has no affine fit and reads as no parallax.
    if (!(std::abs(det) > 1e-9))
        return 0.0;
    // [a b; c d] = [ux uy; vx vy] * inverse([sxx sxy; sxy syy])
    const double a = (ux * syy - uy * sxy) / det, b = (uy * sxx - ux * sxy) / det;
    const double cc = (vx * syy - vy * sxy) / det, d = (vy * sxx - vx * sxy) / det;
    // The square root of the map's determinant is its scale: a picture shown twice as large gives
    // a = d = 2 and b = c = 0, so the reference's jaw width (points 0 to 16) is doubled.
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
        // Only the miss along the eye axis counts. The mean over the six nose points is divided by
        // the carried width, so a mean 6-pixel miss on a 100-pixel face gives 0.06.
        along += (c.x[i] - predictedX) * ex + (c.y[i] - predictedY) * ey;
    }
    return along / static_cast<double>(std::size(kNose)) / width;
}

namespace {

// Solves the n x n system a x = b in place (partial pivoting); false when singular.
bool solve(std::array<std::array<double, 9>, 8>& a, int n) {
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
                pivot = r;
        if (!(std::abs(a[pivot][c]) > 1e-12))
            return false;
        std::swap(a[c], a[pivot]);
        for (int r = 0; r < n; ++r) {
            if (r == c)
                continue;
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= n; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    for (int r = 0; r < n; ++r)
        a[r][n] /= a[r][r];
    return true;
}

} // namespace

double noseParallaxProjective(const FaceLandmarks& r, const FaceLandmarks& c) {
    // Both views normalised (outline centred, unit spread) so that the system is well scaled.
    struct Norm {
        double x = 0, y = 0, s = 1;
    };
    // Each view is moved to its outline's centroid and divided by the mean distance of the outline
    // points from it.
    const auto normOf = [](const FaceLandmarks& p) {
        Norm n;
        for (const int i : kOutline) {
            n.x += p.x[i];
            n.y += p.y[i];
        }
        n.x /= static_cast<double>(std::size(kOutline));
        n.y /= static_cast<double>(std::size(kOutline));
        double spread = 0;
        for (const int i : kOutline)
            spread += std::hypot(p.x[i] - n.x, p.y[i] - n.y);
        n.s = spread / static_cast<double>(std::size(kOutline));
        return n;
    };
    const Norm nr = normOf(r), nc = normOf(c);
    if (!(nr.s > 1e-6) || !(nc.s > 1e-6))
        return 0.0;
    // Least squares of the plane's homography, h8 = 1: the normal equations.
    std::array<std::array<double, 9>, 8> a{};
    // Each point gives two equations in the eight unknowns, with the right side in column 8.
    // Adding row*row^T for each fills the normal equations A^T A h = A^T b.
    for (const int i : kOutline) {
        const double x = (r.x[i] - nr.x) / nr.s, y = (r.y[i] - nr.y) / nr.s;
        const double u = (c.x[i] - nc.x) / nc.s, v = (c.y[i] - nc.y) / nc.s;
        const double rows[2][9] = {{x, y, 1, 0, 0, 0, -u * x, -u * y, u},
                                   {0, 0, 0, x, y, 1, -v * x, -v * y, v}};
        for (const auto& row : rows)
            for (int j = 0; j < 8; ++j)
                for (int k = 0; k < 9; ++k)
                    a[j][k] += row[j] * row[k];
    }
    if (!solve(a, 8))
        return 0.0;
    double h[8];
    for (int j = 0; j < 8; ++j)
        h[j] = a[j][8];
    double ex = mean(c.x, 42, 47) - mean(c.x, 36, 41);
    double ey = mean(c.y, 42, 47) - mean(c.y, 36, 41);
    const double el = std::hypot(ex, ey);
    // The current jaw width only guards against a collapsed face; refWidth below is the divisor.
    const double width = std::hypot(c.x[16] - c.x[0], c.y[16] - c.y[0]);
    if (!(el > 1e-6) || !(width > 1e-6))
        return 0.0;
    ex /= el;
    ey /= el;
    double along = 0.0;
    for (const int i : kNose) {
        const double x = (r.x[i] - nr.x) / nr.s, y = (r.y[i] - nr.y) / nr.s;
        const double w = h[6] * x + h[7] * y + 1;
        if (!(std::abs(w) > 1e-6))
            return 0.0;
        const double px = (h[0] * x + h[1] * y + h[2]) / w * nc.s + nc.x;
        const double py = (h[3] * x + h[4] * y + h[5]) / w * nc.s + nc.y;
        along += (c.x[i] - px) * ex + (c.y[i] - py) * ey;
    }
    // As a share of the reference's face width carried into this view by the fitted scale.
    const double refWidth = std::hypot(r.x[16] - r.x[0], r.y[16] - r.y[0]) * nc.s / nr.s;
    return along / static_cast<double>(std::size(kNose)) / std::max(refWidth, 1e-6);
}

// x1 = 100, x15 = 200 and x30 = 130 give 0.3; equal x1 and x15 give 0.5.
double yawRatio(const FaceLandmarks& p) {
    const double span = p.x[15] - p.x[1];
    return std::abs(span) > 1e-6 ? (p.x[30] - p.x[1]) / span : 0.5;
}

// Dividing by the smaller box lets a box lying inside another score 1.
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

// Before the turn counts, steps is floor(bestParallax_/turnParallax*3), held below kSteps: with
// 0.065, a best of 0.05 gives floor(2.31) = 2. bestParallax_ only grows, so the steps never fall
// back.
TurnGuide LivenessCheck::guide() const {
    TurnGuide g{.shown = true, .direction = asked_};
    if (turned_) {
        g.steps = TurnGuide::kSteps;
    } else {
        const double share = bestParallax_ / limits_.turnParallax;
        g.steps = std::clamp(static_cast<int>(std::floor(share * TurnGuide::kSteps)), 0,
                             TurnGuide::kSteps - 1);
    }
    return g;
}

LivenessCheck::Verdict LivenessCheck::fail(Failure failure) {
    verdict_ = Verdict::Failed;
    failure_ = failure;
    return verdict_;
}

// The tests run in a fixed order, and the first that fails decides the failure. Once decided, fail
// latches the verdict, and later calls return it unchanged.
LivenessCheck::Verdict LivenessCheck::step(const LivenessFrame& f, qint64 nowMs) {
    if (verdict_ != Verdict::Running)
        return verdict_;
    if (f.faceCount > 1)
        return fail(Failure::SeveralFaces);
    if (f.faceCount == 1 && boxOverlap(f.box, lastBox_) < limits_.minOverlap)
        return fail(Failure::FaceJumped);
    // Frames without a face leave lastBox_ alone, so a face that comes back after missed frames is
    // compared with where it was last seen.
    if (f.faceCount == 1)
        lastBox_ = f.box;
    if (f.faceCount == 1 && f.hasLandmarks) {
        missed_ = 0;
        if (f.compared) {
            bestScore_ = std::max(bestScore_, f.score);
            if (f.score < limits_.identityFloor)
                return fail(Failure::IdentityLost);
        }
        // Parallax is positive toward the picture's right, which is the person's left, so it is
        // flipped for Right; toward is then positive in the asked direction.
        const double toward =
            noseParallax(reference_, f.points) * (asked_ == TurnDirection::Left ? 1.0 : -1.0);
        bestParallax_ = std::max(bestParallax_, toward);
        // Going the wrong way past turnParallax fails only before the turn has counted;
        // afterwards, a swing past frontal is allowed.
        if (!turned_ && toward <= -limits_.turnParallax)
            return fail(Failure::WrongWay);
        // Passing needs, after the turn, a frame within frontalParallax of the reference whose
        // comparison reaches threshold. A frame that reaches the turn again cannot pass in the
        // same step.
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
    // The window is tested last, so a step that passes or fails for another reason is not
    // overruled by the timeout.
    if (nowMs - startMs_ > limits_.windowMs)
        return fail(turned_ ? Failure::NoFrontalMatch : Failure::NoTurn);
    return verdict_;
}

} // namespace qv
