#pragma once

#include "records/database.h"
#include "records/records_database.h"

#include <QBuffer>
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QPainter>

namespace qv::fixture {

// Boxes of a fixture build are answered with their default and logged.
class QuietPrompter final : public Prompter {
protected:
    PromptButton present(const PromptRequest& request) override { return request.defaultButton; }
};

// A plain figure on a background: enough to see which photo is which.
inline QByteArray portrait(int w, int h, QColor background, QColor figure) {
    QImage image(w, h, QImage::Format_RGB888);
    image.fill(background);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(figure);
    p.drawEllipse(QRectF(w * 0.3, h * 0.15, w * 0.4, h * 0.38));
    p.drawEllipse(QRectF(w * 0.1, h * 0.58, w * 0.8, h * 0.7));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

// An 18-character citizen number with a valid date and check character.
inline QString citizenId(int serial, QDate birth) {
    QString id = QStringLiteral("110105") + birth.toString(QStringLiteral("yyyyMMdd")) +
                 QStringLiteral("%1").arg(serial % 1000, 3, 10, QLatin1Char('0'));
    static const int weights[] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    int sum = 0;
    for (int i = 0; i < 17; ++i)
        sum += (id[i].unicode() - u'0') * weights[i];
    id += QLatin1Char("10X98765432"[sum % 11]);
    return id;
}

// Fills students with n rows: every tenth a roster row without a result, the rest verified
// (one in six failed) a minute apart before `last`, each with a card and a live photo.
inline void fillStudents(Database& db, int n, const QDateTime& last, QSize live = {480, 640}) {
    static const char* surnames[] = {"王", "李", "张", "刘", "陈", "杨", "赵", "黄", "周", "吴"};
    static const char* given[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊",   "军", "洋",
                                  "勇", "艳", "杰", "娟", "涛", "明", "超", "秀英", "霞", "平"};
    const QByteArray cards[] = {portrait(102, 126, QColor(225, 235, 250), QColor(60, 60, 70)),
                                portrait(102, 126, QColor(235, 240, 250), QColor(90, 70, 60))};
    const QByteArray lives[] = {
        portrait(live.width(), live.height(), QColor(200, 200, 196), QColor(70, 70, 80)),
        portrait(live.width(), live.height(), QColor(190, 196, 200), QColor(100, 80, 70))};
    Transaction t(db);
    for (int i = 0; i < n; ++i) {
        const QString name =
            QString::fromUtf8(surnames[i % 10]) + QString::fromUtf8(given[(i / 10) % 20]);
        const QString id = citizenId(i, QDate(1960, 1, 1).addDays((i * 37) % 16000));
        const QString gender = i % 2 ? QStringLiteral("男") : QStringLiteral("女");
        const QString address = QStringLiteral("北京市朝阳区建国路%1号").arg(i % 300 + 1);
        if (i % 10 == 9) {
            const QDateTime open(last.date(), QTime(8, 0));
            db.append(QStringLiteral("students"),
                      {{QStringLiteral("name"), name},
                       {QStringLiteral("idsn"), id},
                       {QStringLiteral("mobile"),
                        QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0'))},
                       {QStringLiteral("signstart"), open},
                       {QStringLiteral("signstop"), open.addSecs(10 * 3600)},
                       {QStringLiteral("remark"), QStringLiteral("第%1考场").arg(i % 40 + 1)}});
            continue;
        }
        const bool pass = i % 6 != 0;
        db.append(
            QStringLiteral("students"),
            {{QStringLiteral("name"), name},
             {QStringLiteral("idsn"), id},
             {QStringLiteral("gender"), gender},
             {QStringLiteral("folk"), QStringLiteral("汉")},
             {QStringLiteral("birthday"), QStringLiteral("1990年1月1日")},
             {QStringLiteral("address"), address},
             {QStringLiteral("agency"), QStringLiteral("北京市公安局朝阳分局")},
             {QStringLiteral("valid"), QStringLiteral("2016.01.01-2036.01.01")},
             {QStringLiteral("signtime"), last.addSecs(-60LL * (n - i))},
             {QStringLiteral("signres"), pass ? QStringLiteral("PASS") : QStringLiteral("FAIL")},
             {QStringLiteral("score"), pass ? 0.8f + float(i % 19) / 100.0f : 0.0f},
             {QStringLiteral("IdPhoto"), cards[i % 2]},
             {QStringLiteral("photo"), pass ? lives[i % 2] : QByteArray()}});
    }
    t.commit();
}

} // namespace qv::fixture
