// The engine's own forward pass against outputs of the networks' original implementation,
// computed once on the same synthetic inputs (engine/tools/reference.mjs).
#include "companion.h"

#include <QFile>
#include <cmath>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// Same formulas as engine/tools/reference.mjs.
std::vector<float> Pattern(int size, int kind) {
    // Interleaved RGB, row by row: three floats per pixel.
    std::vector<float> a(static_cast<size_t>(size * size * 3));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            for (int c = 0; c < 3; ++c) {
                double v;
                if (kind == 0) {
                    // For x = 1, y = 2, c = 0: 7 + 26 + 0 + (2 % 31) = 35.
                    v = (x * 7 + y * 13 + c * 50 + ((x * y) % 31)) % 256;
                } else {
                    const double dx = x - size / 2.0, dy = y - size / 2.0;
                    // Rings of cosine around the centre, each channel shifted in phase by c,
                    // floored to whole values.
                    v = std::floor(128 + 100 * std::cos((dx * dx + dy * dy) / (size * 3) + c));
                }
                a[static_cast<size_t>((y * size + x) * 3 + c)] = static_cast<float>(v);
            }
    return a;
}

// Holds one library opened from QV_BIN_DIR; handle is null when it cannot be opened, and the
// destructor closes only an open one.
struct Library {
    void* handle;
    explicit Library(const char* name)
        : handle(dlopen((std::string(QV_BIN_DIR) + "/" + name).c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle)
            dlclose(handle);
    }
    // The symbol names a function that takes nothing and returns T; an absent symbol gives
    // nullptr.
    template <typename T> T api(const char* symbol) {
        auto fn = reinterpret_cast<T (*)()>(dlsym(handle, symbol));
        return fn ? fn() : nullptr;
    }
};

nlohmann::json Reference() {
    QFile f(QV_SOURCE_DIR "/tests/engine/data/reference.json");
    // EXPECT lets the test continue; if the file cannot be opened, parsing the empty text throws
    // and the test fails there.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return nlohmann::json::parse(f.readAll().toStdString());
}

// Largest difference relative to the reference vector's largest magnitude.
double Deviation(const std::vector<float>& got, const std::vector<double>& want) {
    // With a largest reference magnitude of 2.0 and a worst gap of 0.0001, the result is 5e-5,
    // under the 1e-4 limit.
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        peak = std::max(peak, std::abs(want[i]));
        worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    }
    return worst / peak;
}

TEST(ForwardPass, MatchesReferenceNetworks) {
    const auto ref = Reference();
    Library featureLib("libquorvant_feature.so"), landmarkLib("libquorvant_landmark.so");
    ASSERT_TRUE(featureLib.handle && landmarkLib.handle) << dlerror();
    const auto* feature = featureLib.api<const QvFeatureApi*>("qv_feature_api");
    const auto* landmark = landmarkLib.api<const QvLandmarkApi*>("qv_landmark_api");
    ASSERT_TRUE(feature && landmark);
    // One context per library, released at the end of the test.
    void* fctx = feature->create();
    void* lctx = landmark->create();
    ASSERT_TRUE(fctx && lctx);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind);
        std::vector<float> out(QV_FEATURE_SIZE);
        ASSERT_EQ(feature->run(fctx, Pattern(QV_CHIP_SIZE, kind).data(), out.data()), 0);
        EXPECT_LT(Deviation(out, ref["feature"][kind].get<std::vector<double>>()), 1e-4);
        std::vector<float> points(QV_LANDMARK_COUNT * 2);
        // The landmark network takes a 112-pixel pattern and writes an x and a y per point.
        ASSERT_EQ(landmark->run(lctx, Pattern(112, kind).data(), points.data()), 0);
        EXPECT_LT(Deviation(points, ref["landmarks"][kind].get<std::vector<double>>()), 1e-4);
        // The second network takes its chip as 0..255 RGB, as its library scales the crop.
        std::vector<float> second(QV_SECOND_FEATURE_SIZE);
        ASSERT_EQ(
            feature->runSecond(fctx, Pattern(QV_SECOND_CHIP_SIZE, kind).data(), second.data()), 0);
        EXPECT_LT(Deviation(second, ref["second"][kind].get<std::vector<double>>()), 1e-4);
    }
    feature->destroy(fctx);
    landmark->destroy(lctx);
}

} // namespace
