#pragma once

#include "pixel_buffer.h"

#include <array>
#include <cstdint>

namespace qv {

struct FaceBox {
    int32_t FaceCount = 0;
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// The 68 landmarks of a face in frame pixels: jaw 0-16 (picture left to right), brows 17-26,
// nose bridge 27-30 (30 the tip), nostrils 31-35, eyes 36-47, mouth 48-67.
struct FaceLandmarks {
    static constexpr int kCount = 68;
    std::array<float, kCount> x{}, y{};
};

// The bound entry points of the loaded face engine, as the card tick and the frame tick use
// them. Each call builds the engine image (format 0x201, entry 0 only) from the buffer and
// returns the engine's code, 0 for success.
class ComparisonEngine {
public:
    virtual ~ComparisonEngine() = default;
    virtual int idCardFeature(const PixelBuffer& card) = 0;
    virtual int faceFeature(const PixelBuffer& frame, FaceBox& face) = 0;
    virtual int compare(float threshold, float& score, int32_t& result) = 0;
    // The landmarks of the face the latest faceFeature kept. Engines without the entry point
    // (an older library) cannot tell them: providesLandmarks() is false and the call fails.
    virtual bool providesLandmarks() const { return false; }
    virtual int faceLandmarks(FaceLandmarks& points) {
        (void)points;
        return -1;
    }
};

} // namespace qv
