// Companion libquorvant_feature.so: two face descriptors trained on different faces: 128 values
// of an aligned 150 x 150 chip from a residual network of 29 convolutions, and 1024 values of an
// aligned 224 x 224 chip from a depthwise-separable network of 27 convolutions.
#include "companion.h"
#include "model_blob.h"
#include "network_contexts.h"
#include "nn.h"

#include <algorithm>
#include <cblas.h>
#include <memory>
#include <mutex>
#include <new>

namespace {

using namespace qv::nn;

struct ConvLayer {
    Conv conv; // scale layer folded in
};

struct Residual {
    Conv conv1, conv2;
};

// The second network: a 3 x 3 convolution, then 13 depthwise 3 x 3 and pointwise pairs, each
// followed by its batch normalisation (folded in) and a ReLU clipped at 6; mean over the image.
struct SecondStage {
    int stride = 1;
    std::vector<float> depthwise, dwScale, dwShift;
    Conv pointwise;
};

struct Second {
    Conv first;
    SecondStage stages[13];
};

struct Model {
    Second second;
    Conv down;
    Residual r32[3], d64, r64[3], d128, r128[2], d256, r256[2], d256out;
    std::vector<float> fc; // 256 x 128
};

bool FoldConv(std::map<std::string, Weight>& m, const std::string& prefix, Conv& out) {
    const auto f = m.find(prefix + "/conv/filters");
    const auto b = m.find(prefix + "/conv/bias");
    const auto sw = m.find(prefix + "/scale/weights");
    const auto sb = m.find(prefix + "/scale/biases");
    if (f == m.end() || b == m.end() || sw == m.end() || sb == m.end() ||
        f->second.shape.size() != 4)
        return false;
    out.k = f->second.shape[0];
    out.cin = f->second.shape[2];
    out.cout = f->second.shape[3];
    const auto cout = static_cast<size_t>(out.cout);
    if (b->second.values.size() != cout || sw->second.values.size() != cout ||
        sb->second.values.size() != cout || f->second.shape[1] != out.k)
        return false;
    out.w = std::move(f->second.values);
    for (size_t i = 0; i < out.w.size(); ++i)
        out.w[i] *= sw->second.values[i % cout];
    out.b.resize(cout);
    for (size_t j = 0; j < cout; ++j)
        out.b[j] = b->second.values[j] * sw->second.values[j] + sb->second.values[j];
    return true;
}

bool LoadResidual(std::map<std::string, Weight>& m, const std::string& p, Residual& r) {
    return FoldConv(m, p + "/conv1", r.conv1) && FoldConv(m, p + "/conv2", r.conv2);
}

// A convolution whose batch normalisation scale is already in its filters: the shift is its bias.
bool LoadShifted(std::map<std::string, Weight>& m, const std::string& filters,
                 const std::string& shift, Conv& out) {
    const auto f = m.find(filters);
    const auto b = m.find(shift);
    if (f == m.end() || b == m.end() || f->second.shape.size() != 4 ||
        f->second.shape[0] != f->second.shape[1])
        return false;
    out.k = f->second.shape[0];
    out.cin = f->second.shape[2];
    out.cout = f->second.shape[3];
    if (b->second.values.size() != static_cast<size_t>(out.cout))
        return false;
    out.w = std::move(f->second.values);
    out.b = std::move(b->second.values);
    return true;
}

// Every clip must be the ReLU6 the forward pass applies.
bool ClipsAreRelu6(const std::map<std::string, Weight>& m, const std::string& layer) {
    const auto hi = m.find(layer + "_relu/Cast");
    const auto lo = m.find(layer + "_relu/Const_1");
    return hi != m.end() && lo != m.end() && hi->second.values.size() == 1 &&
           lo->second.values.size() == 1 && hi->second.values[0] == 6.0f &&
           lo->second.values[0] == 0.0f;
}

bool BuildSecond(Second& net) {
    std::map<std::string, Weight> m;
    std::string error;
    if (!LoadWeights(
            qv_second_manifest, static_cast<size_t>(qv_second_manifest_end - qv_second_manifest),
            qv_second_bin, static_cast<size_t>(qv_second_bin_end - qv_second_bin), m, error))
        return false;
    if (!LoadShifted(m, "conv1/convolution/merged_input", "conv1_bn/batchnorm_1/sub", net.first) ||
        net.first.k != 3 || net.first.cin != 3 || !ClipsAreRelu6(m, "conv1"))
        return false;
    int channels = net.first.cout;
    for (int i = 0; i < 13; ++i) {
        SecondStage& st = net.stages[i];
        const std::string dw = "conv_dw_" + std::to_string(i + 1);
        const std::string pw = "conv_pw_" + std::to_string(i + 1);
        st.stride = (i == 1 || i == 3 || i == 5 || i == 11) ? 2 : 1;
        const auto k = m.find(dw + "/depthwise_kernel");
        const auto a = m.find(dw + "_bn/batchnorm_1/mul");
        const auto b = m.find(dw + "_bn/batchnorm_1/sub");
        const auto c = static_cast<size_t>(channels);
        if (k == m.end() || a == m.end() || b == m.end() ||
            k->second.shape != std::vector<int>{3, 3, channels, 1} ||
            a->second.values.size() != c || b->second.values.size() != c || !ClipsAreRelu6(m, dw) ||
            !ClipsAreRelu6(m, pw))
            return false;
        st.depthwise = std::move(k->second.values);
        st.dwScale = std::move(a->second.values);
        st.dwShift = std::move(b->second.values);
        if (!LoadShifted(m, pw + "/convolution/merged_input", pw + "_bn/batchnorm_1/sub",
                         st.pointwise) ||
            st.pointwise.k != 1 || st.pointwise.cin != channels)
            return false;
        channels = st.pointwise.cout;
    }
    return channels == QV_SECOND_FEATURE_SIZE;
}

std::unique_ptr<Model> Build() {
    std::map<std::string, Weight> m;
    std::string error;
    if (!LoadWeights(qv_model_manifest, ModelManifestSize(), qv_model_bin, ModelBinSize(), m,
                     error))
        return nullptr;
    auto model = std::make_unique<Model>();
    bool ok = BuildSecond(model->second) && FoldConv(m, "conv32_down", model->down);
    for (int i = 0; i < 3; ++i)
        ok = ok && LoadResidual(m, "conv32_" + std::to_string(i + 1), model->r32[i]);
    ok = ok && LoadResidual(m, "conv64_down", model->d64);
    for (int i = 0; i < 3; ++i)
        ok = ok && LoadResidual(m, "conv64_" + std::to_string(i + 1), model->r64[i]);
    ok = ok && LoadResidual(m, "conv128_down", model->d128);
    for (int i = 0; i < 2; ++i)
        ok = ok && LoadResidual(m, "conv128_" + std::to_string(i + 1), model->r128[i]);
    ok = ok && LoadResidual(m, "conv256_down", model->d256);
    for (int i = 0; i < 2; ++i)
        ok = ok && LoadResidual(m, "conv256_" + std::to_string(i + 1), model->r256[i]);
    ok = ok && LoadResidual(m, "conv256_down_out", model->d256out);
    const auto fc = m.find("fc");
    ok = ok && fc != m.end() && fc->second.values.size() == 256u * QV_FEATURE_SIZE;
    if (!ok)
        return nullptr;
    model->fc = std::move(fc->second.values);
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

struct Context {
    const Model* model;
    Tensor a, b, t, pooled;
    std::vector<float> scratch;

    void residual(Tensor& x, const Residual& r) {
        Conv2d(x, r.conv1, 1, Padding::Same, a, scratch, Activation::Relu);
        Conv2d(a, r.conv2, 1, Padding::Same, b, scratch);
        Add(b, x);
        Relu(b);
        std::swap(x, b);
    }

    void residualDown(Tensor& x, const Residual& r) {
        Conv2d(x, r.conv1, 2, Padding::Valid, a, scratch, Activation::Relu);
        Conv2d(a, r.conv2, 1, Padding::Same, b, scratch);
        AvgPool(x, 2, 2, pooled);
        // The shortcut may be a row and a column larger and have fewer channels: the
        // convolution path gets zeros below and right, the shortcut zero channels at the end.
        t.resize(pooled.h, pooled.w, b.c);
        for (int y = 0; y < t.h; ++y)
            for (int xx = 0; xx < t.w; ++xx) {
                float* dst = t.row(y) + xx * t.c;
                if (y < b.h && xx < b.w) {
                    const float* src = b.row(y) + xx * b.c;
                    for (int ch = 0; ch < t.c; ++ch)
                        dst[ch] = src[ch];
                }
                const float* sc = pooled.row(y) + xx * pooled.c;
                for (int ch = 0; ch < pooled.c && ch < t.c; ++ch)
                    dst[ch] += sc[ch];
            }
        Relu(t);
        std::swap(x, t);
    }

    void run(const float* rgb, float* out) {
        static const float kMean[3] = {122.782f, 117.001f, 104.298f};
        Tensor x;
        x.reshape(QV_CHIP_SIZE, QV_CHIP_SIZE, 3);
        for (size_t i = 0; i < x.d.size(); ++i)
            x.d[i] = (rgb[i] - kMean[i % 3]) / 255.0f;
        Conv2d(x, model->down, 2, Padding::Valid, a, scratch, Activation::Relu);
        MaxPool(a, 3, 2, x);
        for (const auto& r : model->r32)
            residual(x, r);
        residualDown(x, model->d64);
        for (const auto& r : model->r64)
            residual(x, r);
        residualDown(x, model->d128);
        for (const auto& r : model->r128)
            residual(x, r);
        residualDown(x, model->d256);
        for (const auto& r : model->r256)
            residual(x, r);
        residualDown(x, model->d256out);
        float mean[256] = {};
        const int pixels = x.h * x.w;
        for (int p = 0; p < pixels; ++p)
            for (int ch = 0; ch < 256 && ch < x.c; ++ch)
                mean[ch] += x.d[static_cast<size_t>(p * x.c + ch)];
        for (float& v : mean)
            v /= static_cast<float>(pixels);
        cblas_sgemv(CblasRowMajor, CblasTrans, 256, QV_FEATURE_SIZE, 1.0f, model->fc.data(),
                    QV_FEATURE_SIZE, mean, 1, 0.0f, out, 1);
    }

    void runSecond(const float* rgb, float* out) {
        const Second& net = model->second;
        Tensor x;
        x.reshape(QV_SECOND_CHIP_SIZE, QV_SECOND_CHIP_SIZE, 3);
        std::copy(rgb, rgb + x.d.size(), x.d.begin());
        Conv2d(x, net.first, 2, Padding::Same, a, scratch, Activation::Relu6);
        for (const SecondStage& st : net.stages) {
            DepthwiseConv2d(a, st.depthwise, st.stride, b);
            ScaleShift(b, st.dwScale, st.dwShift, Activation::Relu6);
            Conv2d(b, st.pointwise, 1, Padding::Valid, a, scratch, Activation::Relu6);
        }
        const int pixels = a.h * a.w;
        std::fill(out, out + QV_SECOND_FEATURE_SIZE, 0.0f);
        for (int p = 0; p < pixels; ++p)
            for (int ch = 0; ch < QV_SECOND_FEATURE_SIZE && ch < a.c; ++ch)
                out[ch] += a.d[static_cast<size_t>(p * a.c + ch)];
        for (int ch = 0; ch < QV_SECOND_FEATURE_SIZE; ++ch)
            out[ch] /= static_cast<float>(pixels);
    }
};

int32_t RunSecond(void* ctx, const float* in, float* out) {
    if (!ctx || !in || !out)
        return -1;
    try {
        static_cast<Context*>(ctx)->runSecond(in, out);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

const QvFeatureApi kApi = {QV_COMPANION_VERSION, qv_engine::CreateContext<Context, Shared>,
                           qv_engine::DestroyContext<Context>, qv_engine::RunContext<Context>,
                           RunSecond};

} // namespace

extern "C" __attribute__((visibility("default"))) const QvFeatureApi* qv_feature_api(void) {
    return &kApi;
}
