// The review dialog collects a decision and hands it on only when it is complete.

#include "app/review_dialog.h"
#include "support/scripted_prompter.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QButtonGroup>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>
#include <optional>

namespace qv::test {
namespace {

QByteArray bmp(QSize size) {
    QImage image(size, QImage::Format_RGB888);
    image.fill(Qt::gray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

ReviewCase refusal() {
    ReviewCase c;
    c.row = {12, QDateTime(QDate(2026, 3, 5), QTime(10, 0))};
    c.score = 0.61f;
    c.refusal = QStringLiteral("等待超时");
    c.name = QStringLiteral("柯林");
    c.idNumber = QStringLiteral("230103196805100469");
    c.cardPhoto = bmp({102, 126});
    return c;
}

TEST(ReviewDialog, HandsOnOnlyACompleteDecision) {
    ScriptedPrompter prompter;
    std::optional<ReviewDecision> handed;
    bool stored = false;
    ReviewDialog d(
        refusal(), QStringLiteral("王五"), prompter,
        [&](const ReviewDecision& decision) {
            handed = decision;
            return stored;
        },
        nullptr);
    EXPECT_EQ(d.operatorName->text(), QStringLiteral("王五")) << "the name given before";
    EXPECT_FALSE(d.cardPhoto->pixmap().isNull());
    EXPECT_EQ(d.livePhoto->text(), QStringLiteral("未采集到人像"));
    EXPECT_EQ(d.cardPhoto->size(), d.livePhoto->size());

    d.okButton->click();
    EXPECT_EQ(prompter.texts(), QStringList{QStringLiteral("请选择人工核验通过或不通过！")});
    EXPECT_FALSE(handed);

    d.verdicts->button(static_cast<int>(ReviewVerdict::Refused))->click();
    EXPECT_FALSE(d.otherReason->isEnabled());
    d.reasons->buttons().last()->click();
    EXPECT_TRUE(d.otherReason->isEnabled()) << "其他 asks for words";
    d.otherReason->setText(QStringLiteral("人证不符"));
    d.okButton->click();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->row.id, 12);
    EXPECT_EQ(handed->verdict, ReviewVerdict::Refused);
    EXPECT_EQ(handed->reason, QStringLiteral("其他"));
    EXPECT_EQ(handed->otherText, QStringLiteral("人证不符"));
    EXPECT_EQ(handed->operatorName, QStringLiteral("王五"));
    EXPECT_EQ(d.result(), QDialog::Rejected) << "not stored: the dialog stays";

    // A listed reason drops the words typed for 其他.
    d.reasons->buttons().first()->click();
    stored = true;
    d.okButton->click();
    EXPECT_TRUE(handed->otherText.isEmpty());
    EXPECT_EQ(handed->reason, QStringLiteral("证件照片年代久远"));
    EXPECT_EQ(d.result(), QDialog::Accepted);
}

TEST(ReviewDialog, PhotosTakeWhatTheScreenLeaves) {
    const struct {
        QSize available, photo;
    } cases[] = {
        {{1280, 1024 - 30}, {537, 664}}, // as high as the screen leaves
        {{1280, 720 - 30}, {291, 360}},
        {{800, 2000}, {359, 444}}, // as wide as half the screen
        {{100, 100}, {102, 126}},  // never below a card photo's own size
    };
    for (const auto& c : cases)
        EXPECT_EQ(reviewPhotoSize(c.available), c.photo)
            << c.available.width() << "x" << c.available.height();
}

} // namespace
} // namespace qv::test
