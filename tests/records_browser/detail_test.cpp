#include "records/detail.h"
#include "records/records_fixture.h"

namespace qv::test {
namespace {

DetailRecord roster() {
    DetailRecord r;
    r.name = QStringLiteral("李四");
    r.idsn = QStringLiteral("110105199001010011");
    r.mobile = QStringLiteral("13800000000");
    return r;
}

TEST(DetailText, LinesHeightsAndColours) {
    const QDateTime start(QDate(2026, 3, 5), QTime(8, 0, 0));
    const QDateTime stop(QDate(2026, 3, 5), QTime(17, 5, 9));

    DetailRecord plain = roster(); // no window, no result, no remark
    DetailRecord windowed = roster();
    windowed.signstart = start;
    windowed.signstop = stop;
    DetailRecord oneBound = roster();
    oneBound.signstart = start;
    oneBound.remark = QStringLiteral("");
    DetailRecord full = windowed;
    full.signtime = QDateTime(QDate(2026, 3, 5), QTime(9, 7, 3, 250));
    full.signres = QStringLiteral("PASS");
    full.score = 0.825f; // 82.4999.. as a single: rounds down
    full.remark = QStringLiteral("一班");
    DetailRecord timeout = roster();
    timeout.signres = QStringLiteral("FAIL");
    timeout.score = 0.0f;
    DetailRecord blank = roster();
    blank.signres = QStringLiteral("  ");
    DetailRecord half = roster();
    half.signres = QStringLiteral("PASS ");
    half.score = 0.125f; // 12.5 exactly: to the even neighbour
    DetailRecord stored = roster();
    stored.signres = QStringLiteral("PASS");
    stored.score = 0.835f; // 83.4999.. as a single, 83.5 as stored: 84, as the export shows

    const struct {
        const char* what;
        const DetailRecord& record;
        int lines, height, groupTop;
        quint32 colour;
        QString resultLine;
    } cases[] = {
        {"roster", plain, 8, 256, 294, kColourOther, QStringLiteral("核验结果：未核验")},
        {"window", windowed, 10, 312, 350, kColourOther, QStringLiteral("核验结果：未核验")},
        {"one bound, empty remark", oneBound, 9, 284, 322, kColourOther,
         QStringLiteral("核验结果：未核验")},
        {"full", full, 11, 340, 378, kColourPass, QStringLiteral("核验结果：PASS  相似度82%")},
        {"time-out", timeout, 8, 256, 294, kColourFail, QStringLiteral("核验结果：FAIL  相似度0%")},
        {"blank result", blank, 8, 256, 294, kColourOther, QStringLiteral("核验结果：未核验")},
        {"untrimmed", half, 8, 256, 294, kColourOther,
         QStringLiteral("核验结果：PASS   相似度12%")},
        {"stored decimal", stored, 8, 256, 294, kColourPass,
         QStringLiteral("核验结果：PASS  相似度84%")},
    };
    for (const auto& c : cases) {
        const DetailText d = detailText(c.record);
        EXPECT_EQ(d.lines.size(), c.lines) << c.what;
        EXPECT_EQ(d.textHeight, c.height) << c.what;
        EXPECT_EQ(d.groupTop, c.groupTop) << c.what;
        EXPECT_EQ(d.colour, c.colour) << c.what;
        EXPECT_TRUE(d.lines.contains(c.resultLine)) << c.what << d.lines.join('|').toStdString();
    }

    const DetailText d = detailText(full);
    EXPECT_EQ(d.lines, (QStringList{
                           QStringLiteral("姓名：李四；性别："),
                           QStringLiteral("民族：；电话：13800000000"),
                           QStringLiteral("签发机关："),
                           QStringLiteral("有效期限："),
                           QStringLiteral("身份证号：110105199001010011"),
                           QStringLiteral("住址："),
                           QStringLiteral("核验开放时间：2026-03-05 08:00:00"),
                           QStringLiteral("核验截止时间：2026-03-05 17:05:09"),
                           QStringLiteral("本次核验时间：2026-03-05 09:07:03"),
                           QStringLiteral("核验结果：PASS  相似度82%"),
                           QStringLiteral("备注信息：一班"),
                       }));
    EXPECT_EQ(detailText(plain).lines[6], QStringLiteral("本次核验时间："));
}

TEST(DetailPhotos, GeometryAndTinyPhotos) {
    const struct {
        int w, h, image, frame, label;
    } cases[] = {
        {640, 480, 165, 171, 172}, // 168 capped
        {480, 640, 94, 100, 137},
        {102, 126, 102, 108, 141},
        {1, 1000, 0, 6, 90},
    };
    for (const auto& c : cases) {
        const LivePhotoGeometry g = livePhotoGeometry(c.w, c.h);
        EXPECT_EQ(g.imageWidth, c.image) << c.w << "x" << c.h;
        EXPECT_EQ(g.frameWidth, c.frame) << c.w << "x" << c.h;
        EXPECT_EQ(g.labelLeft, c.label) << c.w << "x" << c.h;
    }
    EXPECT_FALSE(holdsPhoto(QByteArray()));
    EXPECT_FALSE(holdsPhoto(QByteArray(10, 'B')));
    EXPECT_TRUE(holdsPhoto(QByteArray(11, 'B')));
}

class DetailReadTest : public RecordsFixture {};

TEST_F(DetailReadTest, ReadsOneRowWithItsPhotos) {
    auto records = startRecords();
    Database& db = records->connection();
    const qint64 id =
        db.append(QStringLiteral("students"),
                  {{QStringLiteral("name"), QStringLiteral("王五")},
                   {QStringLiteral("idsn"), QStringLiteral("110105199001010011")},
                   {QStringLiteral("folk"), QStringLiteral("汉")},
                   {QStringLiteral("signtime"), QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0))},
                   {QStringLiteral("signres"), QStringLiteral("FAIL")},
                   {QStringLiteral("score"), 0.31f},
                   {QStringLiteral("IdPhoto"), QByteArray("BMcard-bytes")},
                   {QStringLiteral("photo"), QByteArray("BMlive")}});
    const DetailRecord r = DetailRecord::read(db, id);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.folk, QStringLiteral("汉"));
    EXPECT_EQ(r.cardPhoto, QByteArray("BMcard-bytes"));
    EXPECT_FALSE(holdsPhoto(r.livePhoto));
    EXPECT_TRUE(r.remark.isNull());
    EXPECT_TRUE(r.signstart.isNull());
    const DetailText d = detailText(r);
    EXPECT_EQ(d.lines.size(), 8);
    EXPECT_EQ(d.lines[7], QStringLiteral("核验结果：FAIL  相似度31%"));
    EXPECT_FALSE(DetailRecord::read(db, id + 1).found);

    // The operator's decision: a line of its own after the verdict, which stays as it was.
    ManualReviews(db, clock).record({{id, QDateTime(QDate(2026, 3, 5), QTime(9, 0, 0))},
                                     ReviewVerdict::Admitted,
                                     QStringLiteral("证件照片年代久远"),
                                     {},
                                     QStringLiteral("张三")});
    const DetailText reviewed = detailText(DetailRecord::read(db, id));
    EXPECT_EQ(reviewed.lines.mid(7),
              (QStringList{QStringLiteral("核验结果：FAIL  相似度31%"),
                           QStringLiteral("人工核验：通过（张三，证件照片年代久远）")}));
    EXPECT_EQ(reviewed.colour, kColourFail);
    EXPECT_EQ(reviewed.textHeight, detailTextHeight(9));
}

} // namespace
} // namespace qv::test
