#pragma once

#include "database.h"
#include "manual_review.h"

#include <QByteArray>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace qv {

// One students row as the detail pane shows it, read by key for the current row only.
struct DetailRecord {
    bool found = false;
    QString name, gender, folk, mobile, agency, valid, idsn, address;
    QVariant signstart, signstop, signtime; // QDateTime or invalid
    QVariant signres;                       // QString or invalid
    QVariant score;                         // float or invalid
    QVariant remark;                        // QString or invalid
    QByteArray cardPhoto;                   // IdPhoto
    QByteArray livePhoto;                   // photo
    std::optional<StoredReview> review;     // the operator's decision about the result

    static DetailRecord read(Database& db, qint64 id);
};

// Fewer bytes than this make no picture.
inline bool holdsPhoto(const QByteArray& bytes) {
    return bytes.size() > 10;
}

struct DetailText {
    QStringList lines;
    quint32 colour = 0; // 0xRRGGBB for the whole text
    int textHeight = 0; // of the text area
    int groupTop = 0;   // of the group below it
};
DetailText detailText(const DetailRecord& record);

// The live photo's frame for a picture of w x h pixels.
struct LivePhotoGeometry {
    int imageWidth = 0;
    int frameWidth = 0;
    int labelLeft = 0;
};
LivePhotoGeometry livePhotoGeometry(int width, int height);

// The pane before any row and after a listing without rows.
inline constexpr int kDetailDesignTextHeight = 193;
inline constexpr int kDetailDesignGroupTop = 250;
inline constexpr int kDetailRestingGroupTop = 280;
inline constexpr int kDetailTextTop = 38;
// Each shown line of the text takes this much; the area is 32 higher than its lines.
inline constexpr int kDetailLineHeight = 28;
inline int detailTextHeight(int shownLines) {
    return 32 + kDetailLineHeight * shownLines;
}
inline constexpr int kLivePhotoHeight = 126;
inline constexpr int kLivePhotoMaxWidth = 165;

inline constexpr quint32 kColourPass = 0x008000;
inline constexpr quint32 kColourFail = 0xFF0000;
inline constexpr quint32 kColourOther = 0x0000FF;

} // namespace qv
