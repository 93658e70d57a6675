// The engine's comparison and its fit, on generated descriptors whose make-up is known.
#include "comparison_fit.h"
#include "score_basis.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using qv::engine::Comparison;
using qv::engine::FitComparison;
using qv::engine::FitOptions;
using qv::engine::FitSample;

constexpr int kFirst = 16, kLength = 64;

// Persons with an identity each; a third East Asian, sharing a large offset; every descriptor
// of a person varies mostly along a few directions common to all (pose, light), and card
// photos all carry one more shift.
struct Generated {
    std::vector<std::vector<float>> features;
    std::vector<FitSample> samples;

    Generated(int persons, unsigned seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::mt19937 fixed(99); // the same population directions for every set
        auto direction = [&] {
            std::vector<float> v(kLength);
            for (float& x : v)
                x = g(fixed);
            return v;
        };
        const std::vector<float> east = direction(), cardShift = direction();
        std::vector<std::vector<float>> nuisance;
        for (int k = 0; k < 4; ++k)
            nuisance.push_back(direction());
        for (int p = 0; p < persons; ++p) {
            std::vector<float> identity(kLength);
            for (float& x : identity)
                x = g(rng);
            const bool eastAsian = p % 3 == 0;
            for (int s = 0; s < 6; ++s) {
                std::vector<float> f(identity);
                for (int i = 0; i < kLength; ++i) {
                    f[i] += (eastAsian ? 2.0f * east[i] : 0.0f) + (s < 2 ? cardShift[i] : 0.0f) +
                            0.2f * g(rng);
                }
                for (const auto& n : nuisance) {
                    const float amount = 1.5f * g(rng);
                    for (int i = 0; i < kLength; ++i)
                        f[i] += amount * n[i];
                }
                features.push_back(std::move(f));
                samples.push_back({nullptr, p, s < 2, eastAsian});
            }
        }
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i].feature = features[i].data();
    }

    // Equal error rate of card against frame descriptors of other persons and the same.
    double equalErrorRate(const Comparison& c) const {
        const int length = qv::engine::ProjectedLength(c);
        std::vector<std::vector<float>> projected(samples.size(), std::vector<float>(length));
        for (size_t i = 0; i < samples.size(); ++i)
            qv::engine::Project(c, samples[i].feature, samples[i].card, projected[i].data());
        std::vector<double> genuine, impostor;
        for (size_t a = 0; a < samples.size(); ++a) {
            for (size_t b = 0; b < samples.size(); ++b) {
                if (!samples[a].card || samples[b].card)
                    continue;
                const double d =
                    qv::engine::ProjectedDistance(c, projected[a].data(), projected[b].data());
                (samples[a].person == samples[b].person ? genuine : impostor).push_back(d);
            }
        }
        std::sort(genuine.begin(), genuine.end());
        std::sort(impostor.begin(), impostor.end());
        double best = 1.0;
        for (double t : genuine) {
            const double miss =
                static_cast<double>(genuine.end() -
                                    std::upper_bound(genuine.begin(), genuine.end(), t)) /
                genuine.size();
            const double fa =
                static_cast<double>(std::upper_bound(impostor.begin(), impostor.end(), t) -
                                    impostor.begin()) /
                impostor.size();
            best = std::min(best, std::max(miss, fa));
        }
        return best;
    }
};

FitOptions Learned() {
    FitOptions o;
    o.dims[0] = 12;
    o.dims[1] = 40;
    return o;
}

} // namespace

// Fitted on some persons, the learned comparison tells unseen ones apart where a centre and an
// axis alone cannot: it discounts the directions along which one person's descriptors vary.
TEST(Comparison, LearnedFitSeparatesUnseenPersons) {
    const Generated train(90, 1), unseen(40, 2);
    FitOptions plain;
    plain.sideCentres = false;
    const auto before = FitComparison(train.samples, kFirst, kLength, plain);
    const auto after = FitComparison(train.samples, kFirst, kLength, Learned());
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.networks[0].dims, 12);
    EXPECT_EQ(after.networks[1].dims, 40);
    const double eerBefore = unseen.equalErrorRate(before.view());
    const double eerAfter = unseen.equalErrorRate(after.view());
    RecordProperty("eer_before", std::to_string(eerBefore));
    RecordProperty("eer_after", std::to_string(eerAfter));
    EXPECT_LT(eerAfter, eerBefore / 2) << eerBefore << " -> " << eerAfter;
    // Without East Asian persons, or without a side, there is nothing to fit the axis on.
    std::vector<FitSample> noEast;
    for (const FitSample& s : train.samples)
        if (!s.eastAsian)
            noEast.push_back(s);
    EXPECT_TRUE(FitComparison(noEast, kFirst, kLength, Learned()).empty());
    std::vector<FitSample> cardsOnly;
    for (const FitSample& s : train.samples)
        if (s.card)
            cardsOnly.push_back(s);
    EXPECT_TRUE(FitComparison(cardsOnly, kFirst, kLength, Learned()).empty());
}

// Two East Asian strangers share the part of their descriptors along the population axis; the
// comparison must not count it as likeness.
TEST(Comparison, ThePopulationAxisCarriesNoLikeness) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    auto random = [&] {
        std::vector<float> v(kLength);
        for (float& x : v)
            x = g(rng);
        return v;
    };
    std::vector<float> axis = random(), zero(kLength, 0.0f);
    for (int from : {0, kFirst}) {
        double l = 0;
        for (int i = from; i < (from ? kLength : kFirst); ++i)
            l += axis[i] * axis[i];
        for (int i = from; i < (from ? kLength : kFirst); ++i)
            axis[i] = static_cast<float>(axis[i] / std::sqrt(l));
    }
    auto comparison = [&](const float* a) {
        Comparison c;
        c.networks[0] = {0, kFirst, zero.data(), zero.data(), a, kFirst, nullptr};
        c.networks[1] = {
            kFirst,           kLength, zero.data(), zero.data(), a ? a + kFirst : nullptr,
            kLength - kFirst, nullptr};
        c.centre = 1.0;
        c.width = 0.1;
        return c;
    };
    const Comparison with = comparison(axis.data()), without = comparison(nullptr);
    const std::vector<float> a = random(), b = random();
    EXPECT_GT(qv::engine::Compare(with, a.data(), a.data()), 0.99f);
    EXPECT_LT(qv::engine::Compare(with, a.data(), b.data()), 0.01f);
    for (float t : {-20.0f, 10.0f, 30.0f}) {
        SCOPED_TRACE(t);
        std::vector<float> a2(a), b2(b);
        for (int i = 0; i < kLength; ++i) {
            a2[i] += t * axis[i];
            b2[i] += t * axis[i];
        }
        EXPECT_GT(qv::engine::Compare(without, a2.data(), b2.data()), 0.82f);
        EXPECT_LT(qv::engine::Compare(with, a2.data(), b2.data()), 0.01f);
    }
    // A descriptor with nothing left still gives a score, and no likeness.
    const float empty = qv::engine::Compare(with, zero.data(), a.data());
    EXPECT_TRUE(empty >= 0.0f && empty < 0.82f) << empty;
}

// The same descriptors, fitted twice, give the same source byte for byte;
// the source carries the hash of its own lines, so that a hand edit shows.
TEST(Comparison, RefittingWritesTheSameSource) {
    const Generated a(60, 3), b(60, 3);
    const QByteArray first =
        qv::engine::ComparisonSource(FitComparison(a.samples, kFirst, kLength, Learned()), "test");
    const QByteArray second =
        qv::engine::ComparisonSource(FitComparison(b.samples, kFirst, kLength, Learned()), "test");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(qv::engine::SourceIsUnedited(first));
    QByteArray edited(first);
    edited.replace(edited.indexOf("f,"), 1, "1f");
    EXPECT_FALSE(qv::engine::SourceIsUnedited(edited));
}

// The engine's compiled comparison is the bench's output as written: no hand edit, both networks
// with their population axis and a side's centre each.
TEST(Comparison, TheEnginesComparisonIsAsFitted) {
    QFile source(QStringLiteral(QV_SOURCE_DIR "/engine/src/score_basis.cpp"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_TRUE(qv::engine::SourceIsUnedited(source.readAll()))
        << "engine/src/score_basis.cpp differs from what engine-bench --fit wrote";
    for (const auto& n : kComparison.networks) {
        EXPECT_NE(n.axis, nullptr);
        EXPECT_NE(n.cardCentre, n.faceCentre);
        EXPECT_EQ(n.dims, n.matrix ? n.dims : n.to - n.from);
    }
    EXPECT_EQ(kComparison.networks[0].to, kComparison.networks[1].from);
}
