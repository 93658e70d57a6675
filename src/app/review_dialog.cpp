/*
 * Builds the manual review dialog: a line with the person, a red line with the refusal and its
 * score, the card photo and the live photo side by side at a size taken from the screen, a choice
 * of verdict, a choice of reason with a free-text field for the last one, and the operator's name.
 * OK gathers these into a ReviewDecision and hands it to the submit callback. The dialog closes as
 * accepted only when that callback returns true. Cancel rejects it.
 */
#include "review_dialog.h"

#include "fonts.h"

#include "core/guarded_connect.h"
#include "core/prompter.h"
#include "records/manual_review.h"
#include "station/attempt.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace qv {

namespace {

// Room the texts, choices and buttons take around the photos, and the frame a window manager
// adds (measured on the smallest supported screen).
constexpr int kControlsHeight = 330;
constexpr int kSideRoom = 80;
constexpr double kPhotoAspect = 126.0 / 102.0; // a card photo's height to its width

// Each photo sits in a fixed-size bordered label. Bytes that do not decode to an image show a text
// instead. A decoded image is scaled 4 pixels under the label's size, keeping its aspect, so it
// clears the 1-pixel border.
QLabel* photoLabel(const char* name, const QByteArray& bmp, const QSize& size, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setFixedSize(size);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet("QLabel { border: 1px solid silver; background: palette(base); }");
    const QImage image = QImage::fromData(bmp);
    if (image.isNull())
        l->setText("未采集到人像");
    else
        l->setPixmap(QPixmap::fromImage(
            image.scaled(size - QSize(4, 4), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    return l;
}

} // namespace

// Example for 1280x720: height = max(126, 720-330) = 390; width = max(102, (1280-80)/2) = 600; h =
// min(390, int(600*126/102) = 741) = 390; the width returned is int(390*102/126) = 315, giving
// 315x390. The floors keep at least a 102x126 photo on tiny screens.
QSize reviewPhotoSize(const QSize& available) {
    const int height = std::max(126, available.height() - kControlsHeight);
    const int width = std::max(102, (available.width() - kSideRoom) / 2);
    // Both photos are portraits: as high as the screen allows, no wider than half of it.
    const int h = std::min(height, static_cast<int>(width * kPhotoAspect));
    // The width is derived back from the chosen height, so the portrait ratio holds whichever
    // bound won.
    return {static_cast<int>(h / kPhotoAspect), h};
}

ReviewDialog::ReviewDialog(const ReviewCase& reviewCase, const QString& lastOperator,
                           Prompter& prompter, Submit submit, QWidget* parent)
    : QDialog(parent), row_(reviewCase.row), prompter_(prompter), submit_(std::move(submit)) {
    setObjectName("ReviewDialog");
    setWindowTitle("人工核验");
    setFont(stationFont(17));
    build(reviewCase, lastOperator);
}

void ReviewDialog::build(const ReviewCase& c, const QString& lastOperator) {
    const QScreen* s = screen();
    // Without a screen the 1280x720 fallback is used, which gives 315x390 photos.
    const QSize available = s ? s->availableGeometry().size() : QSize(1280, 720);
    const QSize photo = reviewPhotoSize(available);

    auto* v = new QVBoxLayout(this);
    auto* person = new QLabel(QStringLiteral("姓名：") + c.name +
                                  QStringLiteral("    公民身份证号：") + c.idNumber,
                              this);
    person->setObjectName("Label_Person");
    v->addWidget(person);
    auto* refusal =
        new QLabel(QStringLiteral("核验失败：") + c.refusal + QStringLiteral("    相似度：") +
                       QString::number(scorePercent(c.score)) + u'%',
                   this);
    refusal->setObjectName("Label_Refusal");
    refusal->setStyleSheet("QLabel { color: red; }");
    v->addWidget(refusal);

    auto* photos = new QGridLayout;
    cardPhoto = photoLabel("cardPhoto", c.cardPhoto, photo, this);
    livePhoto = photoLabel("livePhoto", c.facePhoto, photo, this);
    photos->addWidget(cardPhoto, 0, 0, Qt::AlignCenter);
    photos->addWidget(livePhoto, 0, 1, Qt::AlignCenter);
    photos->addWidget(new QLabel("证件照片", this), 1, 0, Qt::AlignCenter);
    photos->addWidget(new QLabel("现场照片", this), 1, 1, Qt::AlignCenter);
    v->addLayout(photos);

    auto* verdictRow = new QHBoxLayout;
    verdicts = new QButtonGroup(this);
    // Each button's id is the verdict's enum value, so okClicked can cast checkedId() straight
    // back. No checked button gives -1.
    const std::pair<const char*, ReviewVerdict> choices[] = {
        {"人工核验通过", ReviewVerdict::Admitted}, {"人工核验不通过", ReviewVerdict::Refused}};
    for (const auto& [text, verdict] : choices) {
        auto* b = new QRadioButton(text, this);
        b->setFont(stationFont(21));
        verdicts->addButton(b, static_cast<int>(verdict));
        verdictRow->addWidget(b);
    }
    v->addLayout(verdictRow);

    auto* reasonRow = new QHBoxLayout;
    reasonRow->addWidget(new QLabel("原因：", this));
    reasons = new QButtonGroup(this);
    const QStringList& list = ManualReviews::reasons();
    // A reason's button id is its index in ManualReviews::reasons(), which okClicked uses to read
    // the text back. The last entry is the one that opens the free-text field.
    for (int i = 0; i < list.size(); ++i) {
        auto* b = new QRadioButton(list[i], this);
        reasons->addButton(b, i);
        reasonRow->addWidget(b);
    }
    otherReason = new QLineEdit(this);
    otherReason->setObjectName("otherReason");
    otherReason->setMaxLength(ManualReviews::kOtherWidth);
    otherReason->setEnabled(false);
    reasonRow->addWidget(otherReason, 1);
    v->addLayout(reasonRow);
    connectGuarded(reasons, &QButtonGroup::idClicked, this, prompter_, [this](int id) {
        // Clicking any other reason disables the field again, and its text then stops counting in
        // okClicked.
        const bool other = id == ManualReviews::reasons().size() - 1;
        otherReason->setEnabled(other);
        if (other)
            otherReason->setFocus();
    });

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(new QLabel("核验人：", this));
    operatorName = new QLineEdit(lastOperator, this);
    operatorName->setObjectName("operatorName");
    operatorName->setMaxLength(ManualReviews::kOperatorWidth);
    operatorName->setFixedWidth(200);
    bottom->addWidget(operatorName);
    bottom->addStretch(1);
    okButton = new QPushButton("确定", this);
    okButton->setObjectName("okButton");
    cancelButton = new QPushButton("取消", this);
    cancelButton->setObjectName("cancelButton");
    bottom->addWidget(okButton);
    bottom->addWidget(cancelButton);
    v->addLayout(bottom);
    connectGuarded(okButton, &QPushButton::clicked, this, prompter_, &ReviewDialog::okClicked);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // With a remembered operator the focus stays at its default, since the name needs no typing.
    if (lastOperator.isEmpty())
        operatorName->setFocus();
}

void ReviewDialog::okClicked() {
    // A verdict is required. A reason is not: with none checked the decision's reason stays an
    // empty string.
    if (verdicts->checkedId() < 0) {
        prompter_.information("提示信息", "请选择人工核验通过或不通过！");
        return;
    }
    const int reason = reasons->checkedId();
    const ReviewDecision d{row_, static_cast<ReviewVerdict>(verdicts->checkedId()),
                           reason < 0 ? QString() : ManualReviews::reasons().at(reason),
                           otherReason->isEnabled() ? otherReason->text() : QString(),
                           operatorName->text()};
    // If submit returns false the dialog stays open with every choice intact, so the operator can
    // change them and press OK again.
    if (submit_(d))
        accept();
}

} // namespace qv
