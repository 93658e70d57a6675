#pragma once

#include "attempt.h"

#include "core/prompter.h"
#include "records/manual_review.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace qv {

// A refused result the operator may decide about: what the review dialog shows and which row
// the decision goes to.
struct ReviewCase {
    ResultRowKey row;
    uint64_t attemptId = 0;
    float score = 0.0f;
    QString refusal; // why the station refused: the ending's progress text
    QString name, idNumber;
    QByteArray cardPhoto, facePhoto; // as recorded (BMP); no face photo when none was seen
};

// The one rule of when "人工核验" is offered, and the decision's confirmation and recording.
// Offered after a recorded refusal while its verdict is on the screen: until the card is gone or
// the next one is laid down, once, and only with SYSTEM/REVIEW on.
class ReviewOffer {
public:
    // Told of every ending with the row it wrote; none when nothing was written.
    void attemptEnded(const AttemptEnding& ending, const AttemptState& state,
                      const std::optional<ResultRowKey>& row);

    // The case on offer now; none when the button is not shown.
    std::optional<ReviewCase> offered(const Attempt& attempt, bool reviewOn) const;

    // The name the operator gave last in this run, offered again.
    const QString& operatorName() const { return operatorName_; }

    // Asks the operator to confirm the decision, then stores it. Boxes tell a fault of the
    // decision, a refusal and a fault of the file; true when it was stored. Nothing is stored
    // without the confirmation.
    bool submit(const ReviewDecision& decision, ManualReviews& reviews, Prompter& prompter);

private:
    std::optional<ReviewCase> case_;
    bool decided_ = false;
    QString operatorName_;
};

} // namespace qv
