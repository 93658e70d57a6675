// A small forward pass for the face networks: HWC float tensors, convolutions through im2col
// and sgemm, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::nn {

struct Tensor {
    int h = 0, w = 0, c = 0;
    std::vector<float> d;

    void resize(int height, int width, int channels) {
        h = height;
        w = width;
        c = channels;
        d.assign(static_cast<size_t>(h) * static_cast<size_t>(w) * static_cast<size_t>(c), 0.0f);
    }
    // As resize, but leaves the values unset: for outputs that are written in full.
    void reshape(int height, int width, int channels) {
        h = height;
        w = width;
        c = channels;
        d.resize(static_cast<size_t>(h) * static_cast<size_t>(w) * static_cast<size_t>(c));
    }
    float* row(int y) { return d.data() + static_cast<size_t>(y) * static_cast<size_t>(w * c); }
    const float* row(int y) const {
        return d.data() + static_cast<size_t>(y) * static_cast<size_t>(w * c);
    }
};

struct Weight {
    std::vector<int> shape;
    std::vector<float> values;
};

// Reads a weights manifest (JSON; or a graph model holding one) and its binary: float32 and
// int32 tensors, float16 tensors and uint8 / uint16 tensors quantised with min and scale. False
// with `error` set when they do not fit together.
bool LoadWeights(const char* manifest, size_t manifestSize, const uint8_t* bin, size_t binSize,
                 std::map<std::string, Weight>& out, std::string& error);

enum class Padding { Same, Valid };
// Applied in the same pass as the bias, while the output is still in cache.
enum class Activation { None, Relu, Relu6 };

// A convolution with its bias: filters [k, k, cin, cout] flattened row-major, i.e. a
// (k*k*cin) x cout matrix.
struct Conv {
    int k = 0, cin = 0, cout = 0;
    std::vector<float> w, b;
};

struct SeparableConv {
    int cin = 0, cout = 0;
    std::vector<float> depthwise; // [3, 3, cin]
    Conv pointwise;               // 1 x 1, with the bias
};

void Conv2d(const Tensor& in, const Conv& conv, int stride, Padding padding, Tensor& out,
            std::vector<float>& scratch, Activation activation = Activation::None);
void SeparableConv2d(const Tensor& in, const SeparableConv& conv, int stride, Tensor& out,
                     Tensor& scratch);
// 3 x 3 depthwise convolution, same padding, no bias: kernel [3, 3, c].
void DepthwiseConv2d(const Tensor& in, const std::vector<float>& kernel, int stride, Tensor& out);
void Relu(Tensor& t);
// Per channel: t = t * scale + shift.
void ScaleShift(Tensor& t, const std::vector<float>& scale, const std::vector<float>& shift,
                Activation activation = Activation::None);
void Add(Tensor& to, const Tensor& from);
void MaxPool(const Tensor& in, int size, int stride, Tensor& out); // valid padding
void AvgPool(const Tensor& in, int size, int stride, Tensor& out); // valid padding

} // namespace qv::nn
