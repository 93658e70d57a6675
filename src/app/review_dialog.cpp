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

QSize reviewPhotoSize(const QSize& available) {
    const int height = std::max(126, available.height() - kControlsHeight);
    const int width = std::max(102, (available.width() - kSideRoom) / 2);
    // Both photos are portraits: as high as the screen allows, no wider than half of it.
    const int h = std::min(height, static_cast<int>(width * kPhotoAspect));
    return {static_cast<int>(h / kPhotoAspect), h};
}

TReviewDialog::TReviewDialog(const ReviewCase& reviewCase, const QString& operatorName,
                             Prompter& prompter, Submit submit, QWidget* parent)
    : QDialog(parent), row_(reviewCase.row), prompter_(prompter), submit_(std::move(submit)) {
    setObjectName("TReviewDialog");
    setWindowTitle("人工核验");
    setFont(stationFont(17));
    build(reviewCase, operatorName);
}

void TReviewDialog::build(const ReviewCase& c, const QString& operatorName) {
    const QScreen* s = screen();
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
    Image_Card = photoLabel("Image_Card", c.cardPhoto, photo, this);
    Image_Live = photoLabel("Image_Live", c.facePhoto, photo, this);
    photos->addWidget(Image_Card, 0, 0, Qt::AlignCenter);
    photos->addWidget(Image_Live, 0, 1, Qt::AlignCenter);
    photos->addWidget(new QLabel("证件照片", this), 1, 0, Qt::AlignCenter);
    photos->addWidget(new QLabel("现场照片", this), 1, 1, Qt::AlignCenter);
    v->addLayout(photos);

    auto* verdicts = new QHBoxLayout;
    Group_Verdict = new QButtonGroup(this);
    const std::pair<const char*, ReviewVerdict> choices[] = {
        {"人工核验通过", ReviewVerdict::Admitted}, {"人工核验不通过", ReviewVerdict::Refused}};
    for (const auto& [text, verdict] : choices) {
        auto* b = new QRadioButton(text, this);
        b->setFont(stationFont(21));
        Group_Verdict->addButton(b, static_cast<int>(verdict));
        verdicts->addWidget(b);
    }
    v->addLayout(verdicts);

    auto* reasons = new QHBoxLayout;
    reasons->addWidget(new QLabel("原因：", this));
    Group_Reason = new QButtonGroup(this);
    const QStringList& list = ManualReviews::reasons();
    for (int i = 0; i < list.size(); ++i) {
        auto* b = new QRadioButton(list[i], this);
        Group_Reason->addButton(b, i);
        reasons->addWidget(b);
    }
    Edit_Other = new QLineEdit(this);
    Edit_Other->setObjectName("Edit_Other");
    Edit_Other->setMaxLength(ManualReviews::kOtherWidth);
    Edit_Other->setEnabled(false);
    reasons->addWidget(Edit_Other, 1);
    v->addLayout(reasons);
    connectGuarded(Group_Reason, &QButtonGroup::idClicked, this, prompter_, [this](int id) {
        const bool other = id == ManualReviews::reasons().size() - 1;
        Edit_Other->setEnabled(other);
        if (other)
            Edit_Other->setFocus();
    });

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(new QLabel("核验人：", this));
    Edit_Operator = new QLineEdit(operatorName, this);
    Edit_Operator->setObjectName("Edit_Operator");
    Edit_Operator->setMaxLength(ManualReviews::kOperatorWidth);
    Edit_Operator->setFixedWidth(200);
    bottom->addWidget(Edit_Operator);
    bottom->addStretch(1);
    Button_Ok = new QPushButton("确定", this);
    Button_Ok->setObjectName("Button_Ok");
    Button_Cancel = new QPushButton("取消", this);
    Button_Cancel->setObjectName("Button_Cancel");
    bottom->addWidget(Button_Ok);
    bottom->addWidget(Button_Cancel);
    v->addLayout(bottom);
    connectGuarded(Button_Ok, &QPushButton::clicked, this, prompter_,
                   &TReviewDialog::Button_OkClick);
    connect(Button_Cancel, &QPushButton::clicked, this, &QDialog::reject);
    if (operatorName.isEmpty())
        Edit_Operator->setFocus();
}

void TReviewDialog::Button_OkClick() {
    if (Group_Verdict->checkedId() < 0) {
        prompter_.information("提示信息", "请选择人工核验通过或不通过！");
        return;
    }
    const int reason = Group_Reason->checkedId();
    const ReviewDecision d{row_, static_cast<ReviewVerdict>(Group_Verdict->checkedId()),
                           reason < 0 ? QString() : ManualReviews::reasons().at(reason),
                           Edit_Other->isEnabled() ? Edit_Other->text() : QString(),
                           Edit_Operator->text()};
    if (submit_(d))
        accept();
}

} // namespace qv
