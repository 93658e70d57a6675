// BitmapToPixelBuffer: width cut to a multiple of 4 and centred, for every pixel format.
#include "station/pixel_buffer.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

uint8_t Pattern(int y, int byte) {
    return static_cast<uint8_t>(y * 31 + byte * 7 + 1);
}

// A bitmap whose every byte is known, independent of how Qt stores its pixels.
QImage Patterned(int width, QImage::Format format) {
    QImage img(width, 5, format);
    if (format == QImage::Format_Indexed8 || format == QImage::Format_Mono ||
        format == QImage::Format_MonoLSB) {
        QList<QRgb> table;
        for (int i = 0; i < (format == QImage::Format_Indexed8 ? 256 : 2); ++i)
            table << qRgb(i, i, i);
        img.setColorTable(table);
    }
    for (int y = 0; y < img.height(); ++y)
        for (int b = 0; b < img.bytesPerLine(); ++b)
            img.scanLine(y)[b] = Pattern(y, b);
    return img;
}

TEST(BitmapToPixelBuffer, CutsWidthToFourAndCentres) {
    struct Case {
        QImage::Format format;
        int bpp;
    };
    const Case formats[] = {
        {QImage::Format_Mono, 1},
        {QImage::Format_MonoLSB, 1},
        {QImage::Format_Indexed8, 8},
        {QImage::Format_Grayscale8, 8},
        {QImage::Format_RGB555, 16},
        {QImage::Format_RGB16, 16},
        {QImage::Format_RGB888, 24},
        {QImage::Format_BGR888, 24},
        {QImage::Format_RGB32, 32},
        {QImage::Format_ARGB32, 32},
        {QImage::Format_ARGB32_Premultiplied, 32},
    };
    // Width 101 keeps 100 from pixel 0; 102 and 103 keep 100 from pixel 1.
    const int widths[][2] = {{101, 0}, {102, 1}, {103, 1}};
    for (const Case& f : formats)
        for (const auto& w : widths) {
            SCOPED_TRACE(testing::Message() << "format " << f.format << " width " << w[0]);
            const QImage img = Patterned(w[0], f.format);
            qv::PixelBuffer buf;
            buf.Width = 77;
            ASSERT_TRUE(qv::BitmapToPixelBuffer(img, buf));
            EXPECT_EQ(buf.Width, 100);
            EXPECT_EQ(buf.Height, 5);
            EXPECT_EQ(buf.BitsPerPixel, f.bpp);
            EXPECT_EQ(buf.Pitch, 100 * f.bpp / 8);
            ASSERT_EQ(buf.Data.size(), static_cast<size_t>(buf.Pitch * 5));
            const int from = w[1] * f.bpp / 8;
            for (int y = 0; y < 5; ++y)
                for (int b = 0; b < buf.Pitch; ++b)
                    ASSERT_EQ(buf.Data[static_cast<size_t>(y * buf.Pitch + b)],
                              Pattern(y, from + b))
                        << "row " << y << " byte " << b;
        }
}

TEST(BitmapToPixelBuffer, RefusesUnknownFormatsAndEmptyBitmaps) {
    qv::PixelBuffer buf;
    ASSERT_TRUE(qv::BitmapToPixelBuffer(Patterned(8, QImage::Format_RGB888), buf));
    for (const QImage& img :
         {QImage(8, 4, QImage::Format_RGBA64), QImage(8, 4, QImage::Format_Alpha8), QImage()}) {
        EXPECT_FALSE(qv::BitmapToPixelBuffer(img, buf));
        // The previous contents are gone, not left for the engine.
        EXPECT_TRUE(buf.Data.empty());
        EXPECT_EQ(buf.Width, 0);
    }
}

} // namespace
