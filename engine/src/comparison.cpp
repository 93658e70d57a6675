#include "comparison.h"

#include <cmath>
#include <vector>

namespace qv::engine {

namespace {

// Eight partial sums let the compiler vectorise without reordering a single sum.
float Dot(const float* a, const float* b, int n) {
    float part[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j)
            part[j] += a[i + j] * b[i + j];
    float sum = 0.0f;
    for (; i < n; ++i)
        sum += a[i] * b[i];
    for (float p : part)
        sum += p;
    return sum;
}

} // namespace

int ProjectedLength(const Comparison& c) {
    return c.networks[0].dims + c.networks[1].dims;
}

void Project(const Comparison& c, const float* feature, bool card, float* out) {
    std::vector<float> moved;
    for (const ComparisonNetwork& n : c.networks) {
        const int length = n.to - n.from;
        const float* x = feature + n.from;
        const float* centre = card ? n.cardCentre : n.faceCentre;
        double l = 0.0;
        for (int i = 0; i < length; ++i)
            l += static_cast<double>(x[i]) * x[i];
        moved.assign(static_cast<size_t>(length), 0.0f);
        if (l > 1e-24) {
            const double inv = 1.0 / std::sqrt(l);
            for (int i = 0; i < length; ++i)
                moved[i] = static_cast<float>(x[i] * inv - centre[i]);
            if (n.axis) {
                const float along = Dot(moved.data(), n.axis, length);
                for (int i = 0; i < length; ++i)
                    moved[i] -= along * n.axis[i];
            }
        }
        if (n.matrix) {
            for (int r = 0; r < n.dims; ++r)
                out[r] = Dot(n.matrix + static_cast<size_t>(r) * static_cast<size_t>(length),
                             moved.data(), length);
        } else {
            std::copy(moved.begin(), moved.end(), out);
        }
        double norm = 0.0;
        for (int r = 0; r < n.dims; ++r)
            norm += static_cast<double>(out[r]) * out[r];
        const double scale = norm > 1e-24 ? 1.0 / std::sqrt(norm) : 0.0;
        for (int r = 0; r < n.dims; ++r)
            out[r] = static_cast<float>(out[r] * scale);
        out += n.dims;
    }
}

double ProjectedDistance(const Comparison& c, const float* card, const float* face) {
    double distance = 0.0;
    for (int k = 0; k < 2; ++k) {
        const int dims = c.networks[k].dims;
        // A side with nothing left counts as unlike (cosine 0).
        distance += (k == 0 ? 1.0 : c.secondWeight) * (1.0 - Dot(card, face, dims));
        card += dims;
        face += dims;
    }
    return distance;
}

float ScoreOfDistance(const Comparison& c, double distance) {
    return static_cast<float>(1.0 / (1.0 + std::exp((distance - c.centre) / c.width)));
}

float Compare(const Comparison& c, const float* card, const float* face) {
    std::vector<float> a(static_cast<size_t>(ProjectedLength(c)));
    std::vector<float> b(a.size());
    Project(c, card, true, a.data());
    Project(c, face, false, b.data());
    return ScoreOfDistance(c, ProjectedDistance(c, a.data(), b.data()));
}

} // namespace qv::engine
