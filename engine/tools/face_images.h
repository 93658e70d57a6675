// Builds engine inputs from labelled face pictures: card photos (102 x 126, 24-bit BMP, as the
// reader writes them) and camera frames (640 x 480, the face at a given place and size).
#pragma once

#include "quorvant_engine.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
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
