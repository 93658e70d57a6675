// Companion libquorvant_detect.so: frontal faces on a grey image with dlib's HOG detector,
// whose model is dlib's own, stored plain at build time.
#include "companion.h"
#include "model_blob.h"

#include <algorithm>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_transforms.h>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

namespace {

struct Context {
    dlib::frontal_face_detector detector;
    dlib::array2d<unsigned char> image, up;
};

void* Create() {
    try {
        auto ctx = std::make_unique<Context>();
        std::istringstream in(
            std::string(reinterpret_cast<const char*>(qv_model_bin), ModelBinSize()));
        dlib::deserialize(ctx->detector, in);
        if (ctx->detector.num_detectors() == 0)
            return nullptr;
        return ctx.release();
    } catch (const std::exception&) {
        return nullptr;
    }
}

void Destroy(void* ctx) {
    delete static_cast<Context*>(ctx);
}

int32_t Detect(void* ctx, const uint8_t* gray, int32_t w, int32_t h, int32_t stride,
               int32_t upsample, QvBox* boxes, int32_t capacity) {
    if (!ctx || !gray || w <= 0 || h <= 0 || stride < w || capacity < 0 || (capacity && !boxes))
        return -1;
    auto& c = *static_cast<Context*>(ctx);
    try {
        c.image.set_size(h, w);
        for (int32_t y = 0; y < h; ++y)
            std::copy(gray + static_cast<ptrdiff_t>(y) * stride,
                      gray + static_cast<ptrdiff_t>(y) * stride + w, &c.image[y][0]);
        std::vector<dlib::rectangle> found;
        double factor = 1.0;
        if (upsample > 0) {
            dlib::pyramid_up(c.image, c.up, dlib::pyramid_down<2>());
            for (int32_t i = 1; i < upsample; ++i) {
                dlib::swap(c.image, c.up);
                dlib::pyramid_up(c.image, c.up, dlib::pyramid_down<2>());
            }
            found = c.detector(c.up);
            factor = static_cast<double>(w) / static_cast<double>(c.up.nc());
        } else {
            found = c.detector(c.image);
        }
        std::sort(
            found.begin(), found.end(),
            [](const dlib::rectangle& a, const dlib::rectangle& b) { return a.area() > b.area(); });
        const auto n = static_cast<int32_t>(found.size());
        for (int32_t i = 0; i < std::min(n, capacity); ++i) {
            const auto& r = found[static_cast<size_t>(i)];
            boxes[i] =
                QvBox{static_cast<float>(r.left() * factor), static_cast<float>(r.top() * factor),
                      static_cast<float>((r.right() + 1) * factor),
                      static_cast<float>((r.bottom() + 1) * factor)};
        }
        return n;
    } catch (const std::exception&) {
        return -1;
    }
}

const QvDetectApi kApi = {QV_COMPANION_VERSION, Create, Destroy, Detect};

} // namespace

extern "C" __attribute__((visibility("default"))) const QvDetectApi* qv_detect_api(void) {
    return &kApi;
}
