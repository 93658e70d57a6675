// Companion libquorvant_landmark.so: 68 facial landmarks from a face box, and the aligned chip
// cut from them (the placement the descriptor network was trained on).
#include "companion.h"
#include "model_blob.h"
#include "network_contexts.h"
#include "nn.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <dlib/image_processing/full_object_detection.h>
#include <dlib/image_transforms/interpolation.h>
#include <memory>
#include <mutex>
#include <new>

namespace {

using namespace qv::nn;

constexpr int kInput = 112;
constexpr int kOutputs = QV_LANDMARK_COUNT * 2;
// dlib's chip placement works on integer points; landmarks go in scaled by this to keep their
// fractions.
constexpr double kFixed = 256.0;

struct DenseBlock {
    Conv first;             // block 0: a plain convolution
    SeparableConv firstSep; // blocks 1..3
    SeparableConv rest[3];
};

struct Model {
    DenseBlock blocks[4];
    std::vector<float> fcW, fcB; // 256 x 136, 136
};

bool LoadSeparable(std::map<std::string, Weight>& m, const std::string& p, SeparableConv& s) {
    const auto dw = m.find(p + "/depthwise_filter");
    const auto pw = m.find(p + "/pointwise_filter");
    const auto b = m.find(p + "/bias");
    if (dw == m.end() || pw == m.end() || b == m.end() || dw->second.shape.size() != 4 ||
        pw->second.shape.size() != 4)
        return false;
    s.cin = dw->second.shape[2];
    s.cout = pw->second.shape[3];
    if (dw->second.shape[0] != 3 || dw->second.shape[1] != 3 || pw->second.shape[2] != s.cin ||
        b->second.values.size() != static_cast<size_t>(s.cout))
        return false;
    s.depthwise = std::move(dw->second.values);
    s.pointwise.k = 1;
    s.pointwise.cin = s.cin;
    s.pointwise.cout = s.cout;
    s.pointwise.w = std::move(pw->second.values);
    s.pointwise.b = std::move(b->second.values);
    return true;
}

std::unique_ptr<Model> Build() {
    std::map<std::string, Weight> m;
    std::string error;
    if (!LoadWeights(qv_model_manifest, ModelManifestSize(), qv_model_bin, ModelBinSize(), m,
                     error))
        return nullptr;
    auto model = std::make_unique<Model>();
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
        const std::string p = "dense" + std::to_string(i);
        DenseBlock& blk = model->blocks[i];
        if (i == 0) {
            const auto f = m.find(p + "/conv0/filters");
            const auto b = m.find(p + "/conv0/bias");
            ok = f != m.end() && b != m.end() && f->second.shape.size() == 4 &&
                 f->second.shape[0] == 3 && f->second.shape[2] == 3;
            if (ok) {
                blk.first.k = 3;
                blk.first.cin = 3;
                blk.first.cout = f->second.shape[3];
                blk.first.w = std::move(f->second.values);
                blk.first.b = std::move(b->second.values);
                ok = blk.first.b.size() == static_cast<size_t>(blk.first.cout);
            }
        } else {
            ok = LoadSeparable(m, p + "/conv0", blk.firstSep);
        }
        for (int j = 0; j < 3 && ok; ++j)
            ok = LoadSeparable(m, p + "/conv" + std::to_string(j + 1), blk.rest[j]);
    }
    const auto w = m.find("fc/weights");
    const auto b = m.find("fc/bias");
    ok = ok && w != m.end() && b != m.end() && w->second.values.size() == 256u * kOutputs &&
         b->second.values.size() == static_cast<size_t>(kOutputs);
    if (!ok)
        return nullptr;
    model->fcW = std::move(w->second.values);
    model->fcB = std::move(b->second.values);
    return model;
}

const Model* Shared() {
    static std::once_flag once;
    static std::unique_ptr<Model> model;
    std::call_once(once, [] {
        openblas_set_num_threads(1);
        model = Build();
    });
    return model.get();
}

// Bilinear sample of an RGB image; outside the image counts as black.
inline void Sample(const uint8_t* rgb, int w, int h, int stride, double x, double y, float* out) {
    const double fx = std::floor(x), fy = std::floor(y);
    const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
    const float ax = static_cast<float>(x - fx), ay = static_cast<float>(y - fy);
    const float wts[4] = {(1 - ax) * (1 - ay), ax * (1 - ay), (1 - ax) * ay, ax * ay};
    out[0] = out[1] = out[2] = 0.0f;
    for (int i = 0; i < 4; ++i) {
        const int xi = x0 + (i & 1), yi = y0 + (i >> 1);
        if (xi < 0 || yi < 0 || xi >= w || yi >= h)
            continue;
        const uint8_t* p = rgb + static_cast<ptrdiff_t>(yi) * stride + xi * 3;
        for (int c = 0; c < 3; ++c)
            out[c] += wts[i] * static_cast<float>(p[c]);
    }
}

struct Context {
    const Model* model;
    Tensor x, o1, o2, o3, o4, in, sep;
    std::vector<float> scratch;
    std::vector<float> input = std::vector<float>(kInput * kInput * 3);

    void block(const DenseBlock& b, bool first) {
        if (first)
            Conv2d(x, b.first, 2, Padding::Same, o1, scratch);
        else
            SeparableConv2d(x, b.firstSep, 2, o1, sep);
        Relu(o1);
        SeparableConv2d(o1, b.rest[0], 1, o2, sep);
        in = o1;
        Add(in, o2);
        Relu(in);
        SeparableConv2d(in, b.rest[1], 1, o3, sep);
        in = o1;
        Add(in, o2);
        Add(in, o3);
        Relu(in);
        SeparableConv2d(in, b.rest[2], 1, o4, sep);
        x = o1;
        Add(x, o2);
        Add(x, o3);
        Add(x, o4);
        Relu(x);
    }

    void run(const float* rgb, float* out) {
        static const float kMean[3] = {122.782f, 117.001f, 104.298f};
        x.resize(kInput, kInput, 3);
        for (size_t i = 0; i < x.d.size(); ++i)
            x.d[i] = (rgb[i] - kMean[i % 3]) / 255.0f;
        for (int i = 0; i < 4; ++i)
            block(model->blocks[i], i == 0);
        float mean[256] = {};
        const int pixels = x.h * x.w;
        for (int p = 0; p < pixels; ++p)
            for (int ch = 0; ch < 256 && ch < x.c; ++ch)
                mean[ch] += x.d[static_cast<size_t>(p * x.c + ch)];
        for (float& v : mean)
            v /= static_cast<float>(pixels);
        for (int j = 0; j < kOutputs; ++j)
            out[j] = model->fcB[static_cast<size_t>(j)];
        cblas_sgemv(CblasRowMajor, CblasTrans, 256, kOutputs, 1.0f, model->fcW.data(), kOutputs,
                    mean, 1, 1.0f, out, 1);
    }

    // Landmarks of the square (cx, cy, side) of the image, in image pixels.
    void landmarks(const uint8_t* rgb, int w, int h, int stride, double cx, double cy, double side,
                   float* points) {
        const double step = side / kInput;
        const double x0 = cx - side / 2, y0 = cy - side / 2;
        for (int y = 0; y < kInput; ++y)
            for (int xx = 0; xx < kInput; ++xx)
                Sample(rgb, w, h, stride, x0 + (xx + 0.5) * step - 0.5, y0 + (y + 0.5) * step - 0.5,
                       input.data() + static_cast<size_t>((y * kInput + xx) * 3));
        float raw[kOutputs];
        run(input.data(), raw);
        for (int i = 0; i < kOutputs; i += 2) {
            points[i] = static_cast<float>(x0 + raw[i] * side);
            points[i + 1] = static_cast<float>(y0 + raw[i + 1] * side);
        }
    }

    int locate(const uint8_t* rgb, int w, int h, int stride, const QvBox& box, float* points) {
        const double bw = box.right - box.left, bh = box.bottom - box.top;
        // First pass around the detector's box, second around the landmarks it gave: the
        // network was trained on looser crops than the detector's.
        landmarks(rgb, w, h, stride, (box.left + box.right) / 2.0,
                  (box.top + box.bottom) / 2.0 + 0.05 * bh, 1.3 * std::max(bw, bh), points);
        float minX = points[0], maxX = points[0], minY = points[1], maxY = points[1];
        for (int i = 0; i < kOutputs; i += 2) {
            minX = std::min(minX, points[i]);
            maxX = std::max(maxX, points[i]);
            minY = std::min(minY, points[i + 1]);
            maxY = std::max(maxY, points[i + 1]);
        }
        const double side = 1.25 * std::max(maxX - minX, maxY - minY);
        if (!(side > 4.0) || !std::isfinite(side))
            return -1;
        landmarks(rgb, w, h, stride, (minX + maxX) / 2.0, (minY + maxY) / 2.0, side, points);
        return 0;
    }
};

int Cut(const uint8_t* rgb, int w, int h, int stride, const float* points, int size, double padding,
        uint8_t* chip) {
    float minX = points[0], maxX = points[0], minY = points[1], maxY = points[1];
    std::vector<dlib::point> parts;
    for (int i = 0; i < kOutputs; i += 2) {
        if (!std::isfinite(points[i]) || !std::isfinite(points[i + 1]))
            return -1;
        minX = std::min(minX, points[i]);
        maxX = std::max(maxX, points[i]);
        minY = std::min(minY, points[i + 1]);
        maxY = std::max(maxY, points[i + 1]);
        parts.emplace_back(std::lround(points[i] * kFixed), std::lround(points[i + 1] * kFixed));
    }
    const dlib::full_object_detection det(
        dlib::rectangle(static_cast<long>(minX * kFixed), static_cast<long>(minY * kFixed),
                        static_cast<long>(maxX * kFixed), static_cast<long>(maxY * kFixed)),
        parts);
    const dlib::chip_details details =
        dlib::get_face_chip_details(det, static_cast<unsigned long>(size), padding);
    // Chip to image, in image pixels: p = m * q + b.
    const dlib::point_transform_affine toImage = dlib::inv(dlib::get_mapping_to_chip(details));
    const dlib::matrix<double, 2, 2> m = toImage.get_m() / kFixed;
    const dlib::dpoint b = toImage.get_b() / kFixed;
    // Image pixels per chip pixel: above 1.5 average four samples against aliasing.
    const double scale = std::hypot(m(0, 0), m(1, 0));
    const double offsets[4][2] = {{-0.25, -0.25}, {0.25, -0.25}, {-0.25, 0.25}, {0.25, 0.25}};
    const int samples = scale > 1.5 ? 4 : 1;
    for (int y = 0; y < size; ++y)
        for (int xx = 0; xx < size; ++xx) {
            float acc[3] = {0, 0, 0};
            for (int s = 0; s < samples; ++s) {
                const double qx = xx + (samples == 1 ? 0.0 : offsets[s][0]);
                const double qy = y + (samples == 1 ? 0.0 : offsets[s][1]);
                float v[3];
                Sample(rgb, w, h, stride, m(0, 0) * qx + m(0, 1) * qy + b.x(),
                       m(1, 0) * qx + m(1, 1) * qy + b.y(), v);
                for (int c = 0; c < 3; ++c)
                    acc[c] += v[c];
            }
            uint8_t* dst = chip + (static_cast<size_t>(y) * static_cast<size_t>(size) + xx) * 3;
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<uint8_t>(
                    std::clamp(acc[c] / static_cast<float>(samples) + 0.5f, 0.0f, 255.0f));
        }
    return 0;
}

int32_t Locate(void* ctx, const uint8_t* rgb, int32_t w, int32_t h, int32_t stride,
               const QvBox* box, float* points) {
    if (!ctx || !rgb || !box || !points || w <= 0 || h <= 0 || stride < w * 3)
        return -1;
    try {
        return static_cast<Context*>(ctx)->locate(rgb, w, h, stride, *box, points);
    } catch (const std::exception&) {
        return -1;
    }
}

int32_t CutChip(const uint8_t* rgb, int32_t w, int32_t h, int32_t stride, const float* points,
                int32_t size, double padding, uint8_t* chip) {
    if (!rgb || !points || !chip || w <= 0 || h <= 0 || stride < w * 3 || size < 8 || size > 1024 ||
        !(padding >= 0.0 && padding <= 2.0))
        return -1;
    try {
        return Cut(rgb, w, h, stride, points, size, padding, chip);
    } catch (const std::exception&) {
        return -1;
    }
}

const QvLandmarkApi kApi = {QV_COMPANION_VERSION,
                            qv_engine::CreateContext<Context, Shared>,
                            qv_engine::DestroyContext<Context>,
                            qv_engine::RunContext<Context>,
                            Locate,
                            CutChip};

} // namespace

extern "C" __attribute__((visibility("default"))) const QvLandmarkApi* qv_landmark_api(void) {
    return &kApi;
}
