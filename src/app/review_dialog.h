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
class ReviewDialog final : public QDialog {
    Q_OBJECT
public:
    using Submit = std::function<bool(const ReviewDecision&)>;

    ReviewDialog(const ReviewCase& reviewCase, const QString& lastOperator, Prompter& prompter,
                 Submit submit, QWidget* parent);

    void okClicked();

    // The controls, by their names (children of the dialog).
    QLabel* cardPhoto = nullptr;
    QLabel* livePhoto = nullptr;
    QButtonGroup* verdicts = nullptr;
    QButtonGroup* reasons = nullptr;
    QLineEdit* otherReason = nullptr;
    QLineEdit* operatorName = nullptr;
    QPushButton* okButton = nullptr;
    QPushButton* cancelButton = nullptr;

private:
    void build(const ReviewCase& reviewCase, const QString& lastOperator);

    ResultRowKey row_;
    Prompter& prompter_;
    Submit submit_;
};

// The photos' side on a screen of this size: each of the two as large as the dialog's other
// controls leave room for, at least a card photo's own size.
QSize reviewPhotoSize(const QSize& available);

} // namespace qv
