// How two kept features become a score: each network's descriptor, scaled to length 1, is moved
// by the centre of its side (card photos and camera frames differ in more than the person),
// loses its part along the population axis (from the mean of other faces to that of East Asian
// ones, which two East Asian strangers share) and is taken by a learned matrix into that
// network's comparison space; the cosine distances there are fused and mapped by a logistic
// function. The engine compiles in its fitted comparison
// (score_basis.cpp, written by engine-bench --fit); engine-bench scores held-out persons with
// comparisons it fits itself through the same functions.
#pragma once

#include <cstddef>

namespace qv::engine {

struct ComparisonNetwork {
    int from = 0, to = 0;              // the network's values in the kept feature
    const float* cardCentre = nullptr; // to - from values each
    const float* faceCentre = nullptr;
    const float* axis = nullptr;   // length 1, or null: nothing removed
    int dims = 0;                  // the comparison space's size
    const float* matrix = nullptr; // dims x (to - from), row by row; null: dims == to - from
};

struct Comparison {
    ComparisonNetwork networks[2];
    double secondWeight = 1.0; // fused distance d = d1 + secondWeight * d2
    double centre = 0.0;       // score = 1 / (1 + exp((d - centre) / width))
    double width = 0.1;
};

// The comparison space's size over both networks: a projected feature's length.
int ProjectedLength(const Comparison& c);
// Takes a kept feature into the comparison space of the card side or the face side; each
// network's part scaled to length 1 there (all zero when nothing remains).
void Project(const Comparison& c, const float* feature, bool card, float* out);
// The fused distance and score of a projected card and a projected face.
double ProjectedDistance(const Comparison& c, const float* card, const float* face);
float ScoreOfDistance(const Comparison& c, double distance);
// Both steps at once, as the engine compares.
float Compare(const Comparison& c, const float* card, const float* face);

} // namespace qv::engine
