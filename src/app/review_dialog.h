#pragma once

#include "station/review_offer.h"

#include <QDialog>
#include <functional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class Prompter;

// "人工核验": the card photo and the live photo side by side, as large as the screen allows, the
// score and the refusal, the decision, its reason and the operator's name. It only collects the
// decision; `submit` confirms and stores it (true: stored, the dialog closes).
class TReviewDialog final : public QDialog {
    Q_OBJECT
public:
    using Submit = std::function<bool(const ReviewDecision&)>;

    TReviewDialog(const ReviewCase& reviewCase, const QString& operatorName, Prompter& prompter,
                  Submit submit, QWidget* parent);

    void Button_OkClick();

    // The controls, by their names (children of the dialog).
    QLabel* Image_Card = nullptr;
    QLabel* Image_Live = nullptr;
    QButtonGroup* Group_Verdict = nullptr;
    QButtonGroup* Group_Reason = nullptr;
    QLineEdit* Edit_Other = nullptr;
    QLineEdit* Edit_Operator = nullptr;
    QPushButton* Button_Ok = nullptr;
    QPushButton* Button_Cancel = nullptr;

private:
    void build(const ReviewCase& reviewCase, const QString& operatorName);

    ResultRowKey row_;
    Prompter& prompter_;
    Submit submit_;
};

// The photos' side on a screen of this size: each of the two as large as the dialog's other
// controls leave room for, at least a card photo's own size.
QSize reviewPhotoSize(const QSize& available);

} // namespace qv
