// Fits the engine's comparison (engine/src/comparison.h) on descriptors of known persons and
// writes it as the engine's source. Used by engine-bench and by the test that pins the written
// source to the fit.
#pragma once

#include "comparison.h"

#include <QString>
#include <vector>

namespace qv::engine {

struct FitOptions {
    // Per network: the size of the comparison space (principal directions kept before the
    // within-person whitening); 0 keeps the descriptor as it is (no matrix, no whitening).
    int dims[2] = {0, 0};
    // Per network, after the whitening: only that many directions in which persons differ
    // most (linear discriminants); 0 keeps all.
    int keep[2] = {0, 0};
    double shrink = 0.1;     // added to the within-person variances, times their mean
    bool sideCentres = true; // card photos and frames moved by their own centres
    bool removeAxis = true;  // the population axis (needs east Asian persons and others)
    double secondWeight = 1.0;
    double centre = 1.258, width = 0.1; // the logistic mapping, calibrated afterwards
};

// One descriptor of a person: a card photo's or a camera frame's.
struct FitSample {
    const float* feature;
    int person;
    bool card;
    bool eastAsian;
};

// A fitted comparison holding its own numbers; view() points into them.
struct FittedComparison {
    struct Network {
        int from = 0, to = 0, dims = 0;
        std::vector<float> cardCentre, faceCentre, axis, matrix;
    };
    Network networks[2];
    double secondWeight = 1.0, centre = 1.258, width = 0.1;

    bool empty() const { return networks[0].cardCentre.empty(); }
    Comparison view() const;
};

// Empty when the samples cannot carry the fit (no east Asian persons or no others while the
// axis is asked for, or no descriptor of a side).
FittedComparison FitComparison(const std::vector<FitSample>& samples, int firstSize,
                               int featureSize, const FitOptions& options);

// Writes the comparison as the engine's source (score_basis.cpp), numbers to 9 digits, so that
// the same fit writes the same bytes.
bool WriteComparison(const QString& file, const FittedComparison& c, const QString& origin);
QByteArray ComparisonSource(const FittedComparison& c, const QString& origin);
// Whether a written source is as written: its last line holds the hash of the lines above.
bool SourceIsUnedited(const QByteArray& source);

} // namespace qv::engine
