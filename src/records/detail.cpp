/*
 * Turns one students row into the detail pane's content: read fetches the text columns by key,
 * then both photos as separate large-object reads and any manual review; detailText builds the
 * labelled lines, their area's height and colour; livePhotoGeometry sizes the live photo's frame.
 */
#include "detail.h"

#include <QDateTime>

namespace qv {

namespace {

// A value that converts to a valid QDateTime is shown to the second; anything else falls back to
// toString().
QString shown(const QVariant& v) {
    const QDateTime t = v.toDateTime();
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : v.toString();
}

} // namespace

DetailRecord DetailRecord::read(Database& db, qint64 id) {
    DetailRecord r;
    {
        Query q(db, QStringLiteral("select name, gender, folk, mobile, agency, valid, idsn, "
                                   "address, signstart, signstop, signtime, signres, score, "
                                   "remark from students where ID=?"));
        q.addBindValue(id);
        // An unknown id returns a record with found false and every field empty.
        if (!q.next())
            return r;
        r.found = true;
        r.name = q.text(QStringLiteral("name"));
        r.gender = q.text(QStringLiteral("gender"));
        r.folk = q.text(QStringLiteral("folk"));
        r.mobile = q.text(QStringLiteral("mobile"));
        r.agency = q.text(QStringLiteral("agency"));
        r.valid = q.text(QStringLiteral("valid"));
        r.idsn = q.text(QStringLiteral("idsn"));
        r.address = q.text(QStringLiteral("address"));
        r.signstart = q.value(QStringLiteral("signstart"));
        r.signstop = q.value(QStringLiteral("signstop"));
        r.signtime = q.value(QStringLiteral("signtime"));
        r.signres = q.value(QStringLiteral("signres"));
        r.score = q.value(QStringLiteral("score"));
        r.remark = q.value(QStringLiteral("remark"));
    }
    r.cardPhoto = db.readBlob(QStringLiteral("students"), QStringLiteral("IdPhoto"), id);
    r.livePhoto = db.readBlob(QStringLiteral("students"), QStringLiteral("photo"), id);
    r.review = ManualReviews::find(db, id);
    return r;
}

DetailText detailText(const DetailRecord& r) {
    DetailText d;
    d.lines << QStringLiteral("姓名：") + r.name + QStringLiteral("；性别：") + r.gender
            << QStringLiteral("民族：") + r.folk + QStringLiteral("；电话：") + r.mobile
            << QStringLiteral("签发机关：") + r.agency << QStringLiteral("有效期限：") + r.valid
            << QStringLiteral("身份证号：") + r.idsn << QStringLiteral("住址：") + r.address;
    // The window lines appear only when both bounds are stored.
    if (!r.signstart.isNull() && !r.signstop.isNull()) {
        d.lines << QStringLiteral("核验开放时间：") + shown(r.signstart)
                << QStringLiteral("核验截止时间：") + shown(r.signstop);
    }
    d.lines << QStringLiteral("本次核验时间：") + shown(r.signtime);
    const QString result = r.signres.toString();
    // A non-blank verdict carries the score as a whole percentage: a stored 0.835 shows as 84%.
    if (!result.trimmed().isEmpty()) {
        d.lines << QStringLiteral("核验结果：") + result + QStringLiteral("  相似度") +
                       QString::number(storedScorePercent(r.score.toFloat())) + u'%';
    } else {
        d.lines << QStringLiteral("核验结果：未核验");
    }
    // Beside the verdict, which it never changes.
    if (r.review)
        d.lines << ManualReviews::paneLine(*r.review);
    if (!r.remark.isNull())
        d.lines << QStringLiteral("备注信息：") + r.remark.toString();

    // Eight lines (six identity lines, this time and the verdict) give a text height of 32 + 28 ×
    // 8 = 256 and a group top of 256 + 38 = 294.
    d.textHeight = detailTextHeight(static_cast<int>(d.lines.size()));
    d.groupTop = d.textHeight + kDetailTextTop;
    // Only the exact texts PASS and FAIL get their own colours; any other verdict, blank included,
    // takes kColourOther.
    d.colour = result == QStringLiteral("PASS")   ? kColourPass
               : result == QStringLiteral("FAIL") ? kColourFail
                                                  : kColourOther;
    return d;
}

LivePhotoGeometry livePhotoGeometry(int width, int height) {
    LivePhotoGeometry g;
    // A picture without pixels leaves every size zero.
    if (width <= 0 || height <= 0)
        return g;
    const float ratio = static_cast<float>(width) / static_cast<float>(height);
    // A 640 × 480 picture gives 1.333 × 126 = 168, capped to 165; the frame is then 171 and the
    // label sits at 82 + 90 = 172.
    int w = static_cast<int>(ratio * static_cast<float>(kLivePhotoHeight));
    if (w > kLivePhotoMaxWidth)
        w = kLivePhotoMaxWidth;
    g.imageWidth = w;
    g.frameWidth = w + 6;
    g.labelLeft = w / 2 + 90;
    return g;
}

} // namespace qv
