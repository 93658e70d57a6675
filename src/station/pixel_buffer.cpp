/*
 * Packs a QImage into the PixelBuffer form the face engine takes. bitsPerPixelOf gives the depth
 * of each accepted format, and BitmapToPixelBuffer copies the rows into a packed buffer.
 */
#include "pixel_buffer.h"

#include <cstring>

namespace qv {

int32_t bitsPerPixelOf(QImage::Format format) {
    switch (format) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
        return 1;
    case QImage::Format_Indexed8:
    case QImage::Format_Grayscale8:
        return 8;
    case QImage::Format_RGB555:
    case QImage::Format_RGB16:
        return 16;
    case QImage::Format_RGB888:
    case QImage::Format_BGR888:
        return 24;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return 32;
    default:
        return 0;
    }
}

bool BitmapToPixelBuffer(const QImage& bitmap, PixelBuffer& buffer) {
    // The buffer is emptied first, so a false return leaves it empty rather than holding the
    // previous frame.
    buffer = PixelBuffer{};
    const int32_t bpp = bitsPerPixelOf(bitmap.format());
    if (bpp == 0 || bitmap.isNull())
        return false;
    // The width drops to a multiple of 4 and the kept columns are centred: a 642-pixel-wide image
    // keeps 640, starting at column 1.
    const int32_t width = bitmap.width() / 4 * 4;
    const int32_t xOffset = (bitmap.width() - width) / 2;
    // Rows carry no padding: 640 pixels at 24 bits give a pitch of 1920 bytes.
    const int32_t pitch = width * bpp / 8;
    const int32_t height = bitmap.height();
    buffer.Data.resize(static_cast<size_t>(pitch) * static_cast<size_t>(height));
    const size_t from = static_cast<size_t>(xOffset) * static_cast<size_t>(bpp) / 8;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(buffer.Data.data() + static_cast<size_t>(y) * static_cast<size_t>(pitch),
                    bitmap.constScanLine(y) + from, static_cast<size_t>(pitch));
    buffer.Width = width;
    buffer.Height = height;
    buffer.Pitch = pitch;
    buffer.BitsPerPixel = bpp;
    return true;
}

} // namespace qv
