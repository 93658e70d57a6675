#include "nn.h"

#include <algorithm>
#include <cblas.h>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qv::nn {

namespace {

size_t Count(const std::vector<int>& shape) {
    size_t n = 1;
    for (int s : shape)
        n *= static_cast<size_t>(s);
    return n;
}

struct Geometry {
    int oh, ow, padTop, padLeft;
};

Geometry Plan(int h, int w, int k, int stride, Padding padding) {
    Geometry g{};
    if (padding == Padding::Valid) {
        g.oh = (h - k) / stride + 1;
        g.ow = (w - k) / stride + 1;
        return g;
    }
    g.oh = (h + stride - 1) / stride;
    g.ow = (w + stride - 1) / stride;
    g.padTop = std::max((g.oh - 1) * stride + k - h, 0) / 2;
    g.padLeft = std::max((g.ow - 1) * stride + k - w, 0) / 2;
    return g;
}

void Gemm(const float* a, const float* b, float* c, int m, int k, int n) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, k, b, n, 0.0f, c, n);
}

template <Activation A> float Activate(float v) {
    if constexpr (A == Activation::Relu)
        return std::max(v, 0.0f);
    else if constexpr (A == Activation::Relu6)
        return std::clamp(v, 0.0f, 6.0f);
    else
        return v;
}

template <Activation A, bool Scaled>
void ScaleShiftAs(Tensor& t, const float* __restrict scale, const float* __restrict shift) {
    const size_t pixels = static_cast<size_t>(t.h) * static_cast<size_t>(t.w);
    float* __restrict p = t.d.data();
    for (size_t i = 0; i < pixels; ++i, p += t.c)
        for (int ch = 0; ch < t.c; ++ch) {
            if constexpr (Scaled)
                p[ch] = Activate<A>(p[ch] * scale[ch] + shift[ch]);
            else
                p[ch] = Activate<A>(p[ch] + shift[ch]);
        }
}

template <bool Scaled>
void ScaleShiftBy(Tensor& t, const float* scale, const float* shift, Activation activation) {
    switch (activation) {
    case Activation::None:
        ScaleShiftAs<Activation::None, Scaled>(t, scale, shift);
        break;
    case Activation::Relu:
        ScaleShiftAs<Activation::Relu, Scaled>(t, scale, shift);
        break;
    case Activation::Relu6:
        ScaleShiftAs<Activation::Relu6, Scaled>(t, scale, shift);
        break;
    }
}

float HalfToFloat(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu, mant = h & 0x3ffu, bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: renormalise
            exp = 127 - 15 + 1;
            while (!(mant & 0x400u)) {
                mant <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((mant & 0x3ffu) << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

bool LoadWeights(const char* manifest, size_t manifestSize, const uint8_t* bin, size_t binSize,
                 std::map<std::string, Weight>& out, std::string& error) {
    out.clear();
    auto doc = nlohmann::json::parse(manifest, manifest + manifestSize, nullptr, false);
    // A graph model carries its weights manifest inside.
    if (doc.is_object() && doc.contains("weightsManifest"))
        doc = nlohmann::json(doc["weightsManifest"]);
    if (doc.is_discarded() || !doc.is_array()) {
        error = "manifest is not a JSON array";
        return false;
    }
    size_t offset = 0;
    try {
        for (const auto& group : doc) {
            for (const auto& spec : group.at("weights")) {
                Weight wt;
                wt.shape = spec.at("shape").get<std::vector<int>>();
                const size_t n = Count(wt.shape);
                wt.values.resize(n);
                std::string dtype = spec.at("dtype").get<std::string>();
                if (spec.contains("quantization")) {
                    const auto& q = spec.at("quantization");
                    dtype = q.at("dtype").get<std::string>();
                    if (dtype == "float16") {
                        if (offset + n * 2 > binSize) {
                            error = "bad float16 tensor " + spec.at("name").get<std::string>();
                            return false;
                        }
                        for (size_t i = 0; i < n; ++i)
                            wt.values[i] = HalfToFloat(static_cast<uint16_t>(
                                bin[offset + i * 2] | (bin[offset + i * 2 + 1] << 8)));
                        offset += n * 2;
                        out[spec.at("name").get<std::string>()] = std::move(wt);
                        continue;
                    }
                    const float scale = q.at("scale").get<float>();
                    const float min = q.at("min").get<float>();
                    const size_t bytes = dtype == "uint8" ? 1 : dtype == "uint16" ? 2 : 0;
                    if (bytes == 0 || offset + n * bytes > binSize) {
                        error = "bad quantised tensor " + spec.at("name").get<std::string>();
                        return false;
                    }
                    for (size_t i = 0; i < n; ++i) {
                        uint32_t v = bin[offset + i * bytes];
                        if (bytes == 2)
                            v |= static_cast<uint32_t>(bin[offset + i * 2 + 1]) << 8;
                        wt.values[i] = static_cast<float>(v) * scale + min;
                    }
                    offset += n * bytes;
                } else if (dtype == "int32") {
                    if (offset + n * 4 > binSize) {
                        error = "bad tensor " + spec.at("name").get<std::string>();
                        return false;
                    }
                    for (size_t i = 0; i < n; ++i) {
                        int32_t v = 0;
                        std::memcpy(&v, bin + offset + i * 4, 4);
                        wt.values[i] = static_cast<float>(v);
                    }
                    offset += n * 4;
                } else {
                    if (dtype != "float32" || offset + n * 4 > binSize) {
                        error = "bad tensor " + spec.at("name").get<std::string>();
                        return false;
                    }
                    std::memcpy(wt.values.data(), bin + offset, n * 4);
                    offset += n * 4;
                }
                out[spec.at("name").get<std::string>()] = std::move(wt);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        error = e.what();
        return false;
    }
    if (offset != binSize) {
        error = "weights and manifest differ in size";
        return false;
    }
    return true;
}

void Conv2d(const Tensor& in, const Conv& conv, int stride, Padding padding, Tensor& out,
            std::vector<float>& scratch, Activation activation) {
    const Geometry g = Plan(in.h, in.w, conv.k, stride, padding);
    out.reshape(g.oh, g.ow, conv.cout);
    const int m = g.oh * g.ow;
    if (conv.k == 1 && stride == 1) {
        Gemm(in.d.data(), conv.w.data(), out.d.data(), m, conv.cin, conv.cout);
    } else {
        const int kk = conv.k * conv.k * conv.cin;
        scratch.resize(static_cast<size_t>(m) * static_cast<size_t>(kk));
        const size_t rowBytes = static_cast<size_t>(conv.cin) * sizeof(float);
        for (int oy = 0; oy < g.oh; ++oy) {
            for (int ox = 0; ox < g.ow; ++ox) {
                float* dst =
                    scratch.data() + static_cast<size_t>(oy * g.ow + ox) * static_cast<size_t>(kk);
                for (int ky = 0; ky < conv.k; ++ky) {
                    const int iy = oy * stride + ky - g.padTop;
                    for (int kx = 0; kx < conv.k; ++kx, dst += conv.cin) {
                        const int ix = ox * stride + kx - g.padLeft;
                        if (iy < 0 || iy >= in.h || ix < 0 || ix >= in.w)
                            std::memset(dst, 0, rowBytes);
                        else
                            std::memcpy(dst, in.row(iy) + ix * in.c, rowBytes);
                    }
                }
            }
        }
        Gemm(scratch.data(), conv.w.data(), out.d.data(), m, kk, conv.cout);
    }
    ScaleShiftBy<false>(out, nullptr, conv.b.data(), activation);
}

// The per-channel loop is memory-light and gains from the wider registers where the processor
// has them; the plain build stays for the others.
__attribute__((target_clones("avx2", "default"))) void
DepthwiseConv2d(const Tensor& in, const std::vector<float>& kernel, int stride, Tensor& out) {
    const Geometry g = Plan(in.h, in.w, 3, stride, Padding::Same);
    out.reshape(g.oh, g.ow, in.c);
    const int c = in.c;
    for (int oy = 0; oy < g.oh; ++oy) {
        for (int ox = 0; ox < g.ow; ++ox) {
            float* __restrict dst = out.row(oy) + ox * c;
            // The first tap sets the sum, as adding it to zero would, without clearing first.
            bool first = true;
            for (int ky = 0; ky < 3; ++ky) {
                const int iy = oy * stride + ky - g.padTop;
                if (iy < 0 || iy >= in.h)
                    continue;
                for (int kx = 0; kx < 3; ++kx) {
                    const int ix = ox * stride + kx - g.padLeft;
                    if (ix < 0 || ix >= in.w)
                        continue;
                    const float* __restrict src = in.row(iy) + ix * c;
                    const float* __restrict k = kernel.data() + (ky * 3 + kx) * c;
                    if (first) {
                        for (int ch = 0; ch < c; ++ch)
                            dst[ch] = src[ch] * k[ch];
                        first = false;
                    } else {
                        for (int ch = 0; ch < c; ++ch)
                            dst[ch] += src[ch] * k[ch];
                    }
                }
            }
        }
    }
}

void SeparableConv2d(const Tensor& in, const SeparableConv& conv, int stride, Tensor& out,
                     Tensor& scratch) {
    DepthwiseConv2d(in, conv.depthwise, stride, scratch);
    std::vector<float> unused;
    Conv2d(scratch, conv.pointwise, 1, Padding::Valid, out, unused);
}

void Relu(Tensor& t) {
    for (float& v : t.d)
        v = std::max(v, 0.0f);
}

void ScaleShift(Tensor& t, const std::vector<float>& scale, const std::vector<float>& shift,
                Activation activation) {
    ScaleShiftBy<true>(t, scale.data(), shift.data(), activation);
}

void Add(Tensor& to, const Tensor& from) {
    float* __restrict a = to.d.data();
    const float* __restrict b = from.d.data();
    const size_t n = to.d.size();
    for (size_t i = 0; i < n; ++i)
        a[i] += b[i];
}

void MaxPool(const Tensor& in, int size, int stride, Tensor& out) {
    const Geometry g = Plan(in.h, in.w, size, stride, Padding::Valid);
    out.resize(g.oh, g.ow, in.c);
    for (int oy = 0; oy < g.oh; ++oy)
        for (int ox = 0; ox < g.ow; ++ox) {
            float* dst = out.row(oy) + ox * in.c;
            std::fill(dst, dst + in.c, -3.0e38f);
            for (int ky = 0; ky < size; ++ky)
                for (int kx = 0; kx < size; ++kx) {
                    const float* src = in.row(oy * stride + ky) + (ox * stride + kx) * in.c;
                    for (int ch = 0; ch < in.c; ++ch)
                        dst[ch] = std::max(dst[ch], src[ch]);
                }
        }
}

void AvgPool(const Tensor& in, int size, int stride, Tensor& out) {
    const Geometry g = Plan(in.h, in.w, size, stride, Padding::Valid);
    out.resize(g.oh, g.ow, in.c);
    const float inv = 1.0f / static_cast<float>(size * size);
    for (int oy = 0; oy < g.oh; ++oy)
        for (int ox = 0; ox < g.ow; ++ox) {
            float* dst = out.row(oy) + ox * in.c;
            for (int ky = 0; ky < size; ++ky)
                for (int kx = 0; kx < size; ++kx) {
                    const float* src = in.row(oy * stride + ky) + (ox * stride + kx) * in.c;
                    for (int ch = 0; ch < in.c; ++ch)
                        dst[ch] += src[ch];
                }
            for (int ch = 0; ch < in.c; ++ch)
                dst[ch] *= inv;
        }
}

} // namespace qv::nn
