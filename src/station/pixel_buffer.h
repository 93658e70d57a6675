#pragma once

#include <QImage>
#include <cstdint>
#include <vector>

namespace qv {

// A bitmap packed into top-down rows whose width is cut to a multiple of 4: the form in which
// images go to the face engine.
struct PixelBuffer {
    std::vector<uint8_t> Data;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Pitch = 0;
    int32_t BitsPerPixel = 0;
};

// Bits per pixel of a bitmap format, 0 for a format the engine path cannot take.
int32_t bitsPerPixelOf(QImage::Format format);

// Packs `bitmap` into `buffer` (replacing what it held); false when the format has no bit depth
// the engine path knows, or the bitmap is empty.
bool BitmapToPixelBuffer(const QImage& bitmap, PixelBuffer& buffer);

} // namespace qv
