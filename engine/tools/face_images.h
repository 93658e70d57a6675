// Builds engine inputs from labelled face pictures: card photos (102 x 126, 24-bit BMP, as the
// reader writes them) and camera frames (640 x 480, the face at a given place and size).
#pragma once

#include "quorvant_engine.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPolygonF>
#include <QString>
#include <QStringList>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::faces {

struct Person {
    QString name;
    QStringList images; // file paths, sorted
};

// A sub-folder per person; persons with fewer than two readable pictures are left out.
inline std::vector<Person> ListPersons(const QString& root) {
    std::vector<Person> persons;
    const QDir dir(root);
    for (const QString& sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        Person p{sub, {}};
        const QDir pd(dir.filePath(sub));
        for (const QString& f : pd.entryList(QDir::Files, QDir::Name)) {
            const QString s = f.toLower();
            if (s.endsWith(".pgm") || s.endsWith(".png") || s.endsWith(".jpg") ||
                s.endsWith(".bmp") || s.endsWith(".ppm"))
                p.images << pd.filePath(f);
        }
        if (p.images.size() >= 2)
            persons.push_back(p);
    }
    // Natural order: s2 before s10.
    std::sort(persons.begin(), persons.end(), [](const Person& a, const Person& b) {
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return persons;
}

// The card photo: the picture scaled to fill 102 x 126 on a light background, passed through a
// 24-bit BMP file image like the reader's photo.bmp.
inline QImage MakeCard(const QImage& face) {
    QImage card(102, 126, QImage::Format_RGB888);
    card.fill(QColor(236, 240, 244));
    const QImage scaled = face.scaled(card.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&card);
    painter.drawImage((card.width() - scaled.width()) / 2, card.height() - scaled.height(),
                      scaled.convertToFormat(QImage::Format_RGB888));
    painter.end();
    QByteArray bmp;
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    card.save(&buffer, "BMP");
    return QImage::fromData(bmp, "BMP").convertToFormat(QImage::Format_RGB888);
}

// A camera frame: a dim, uneven background with the picture scaled to `height` pixels and its
// top-left corner at (x, y).
inline QImage MakeFrame(const std::vector<QImage>& faces, const std::vector<QRect>& places) {
    QImage frame(640, 480, QImage::Format_RGB888);
    for (int y = 0; y < frame.height(); ++y) {
        uint8_t* row = frame.scanLine(y);
        for (int x = 0; x < frame.width(); ++x) {
            row[x * 3] = static_cast<uint8_t>(60 + x / 8);
            row[x * 3 + 1] = static_cast<uint8_t>(70 + y / 8);
            row[x * 3 + 2] = static_cast<uint8_t>(80 + (x + y) / 16);
        }
    }
    QPainter painter(&frame);
    for (size_t i = 0; i < faces.size(); ++i)
        painter.drawImage(places[i], faces[i].convertToFormat(QImage::Format_RGB888));
    painter.end();
    return frame;
}

// How one frame of an attempt differs from the attempt's first: the person moves a little, turns
// the head and the light changes.
struct Variation {
    double dx = 0, dy = 0; // shift in pixels
    double scale = 1;      // nearer or farther
    double roll = 0;       // in-plane turn, degrees
    double yaw = 0;        // -1..1: the far side of the picture narrows and shrinks
    double gain = 1;       // brightness factor
    double slope = 0;      // side light: extra gain from the left edge to the right edge
};

// A camera frame with the picture placed at `place` and then moved as `v` says.
inline QImage MakeVariedFrame(const QImage& face, const QRect& place, const Variation& v) {
    QImage frame = MakeFrame({}, {});
    const double w = place.width() * v.scale, h = place.height() * v.scale;
    const double cx = place.center().x() + v.dx, cy = place.center().y() + v.dy;
    // A head turn seen from the front: the picture narrows and the side turned away shrinks.
    const double narrow = 1.0 - 0.25 * std::abs(v.yaw);
    const double nearH = h * (1.0 + 0.08 * std::abs(v.yaw)),
                 farH = h * (1.0 - 0.08 * std::abs(v.yaw));
    const double lh = v.yaw >= 0 ? nearH : farH, rh = v.yaw >= 0 ? farH : nearH;
    const double hw = w * narrow / 2;
    QPolygonF quad;
    quad << QPointF(-hw, -lh / 2) << QPointF(hw, -rh / 2) << QPointF(hw, rh / 2)
         << QPointF(-hw, lh / 2);
    QTransform toQuad;
    const QImage src = face.convertToFormat(QImage::Format_RGB888);
    // Four corners: QPolygonF(QRectF) closes the polygon with a fifth, which quadToQuad refuses.
    QPolygonF from;
    from << QPointF(0, 0) << QPointF(src.width(), 0) << QPointF(src.width(), src.height())
         << QPointF(0, src.height());
    if (!QTransform::quadToQuad(from, quad, toQuad))
        return frame;
    QTransform placeIt;
    placeIt.translate(cx, cy);
    placeIt.rotate(v.roll);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setTransform(toQuad * placeIt);
    painter.drawImage(0, 0, src);
    painter.end();
    // Light over the whole frame, as a camera's exposure and a lamp at one side would change it.
    for (int y = 0; y < frame.height(); ++y) {
        uint8_t* row = frame.scanLine(y);
        for (int x = 0; x < frame.width(); ++x) {
            const double g = v.gain * (1.0 + v.slope * (x / 640.0 - 0.5));
            for (int c = 0; c < 3; ++c)
                row[x * 3 + c] =
                    static_cast<uint8_t>(std::clamp(row[x * 3 + c] * g + 0.5, 0.0, 255.0));
        }
    }
    return frame;
}

// Packs an RGB888 image into the engine's BGR rows.
struct BgrImage {
    std::vector<uint8_t> data;
    EngineImage image{};

    explicit BgrImage(const QImage& source) {
        const QImage rgb = source.convertToFormat(QImage::Format_RGB888);
        const int w = rgb.width(), h = rgb.height();
        data.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        for (int y = 0; y < h; ++y) {
            const uint8_t* s = rgb.constScanLine(y);
            uint8_t* d = data.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3;
            for (int x = 0; x < w; ++x) {
                d[x * 3] = s[x * 3 + 2];
                d[x * 3 + 1] = s[x * 3 + 1];
                d[x * 3 + 2] = s[x * 3];
            }
        }
        image.PixelFormat = QV_PIXEL_FORMAT_BGR24;
        image.Width = w;
        image.Height = h;
        image.Planes[0] = data.data();
        image.Pitches[0] = w * 3;
    }
};

} // namespace qv::faces
