#pragma once

#include "pixel_buffer.h"

#include <cstdint>

namespace qv {

struct FaceBox {
    int32_t FaceCount = 0;
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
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
};

} // namespace qv
