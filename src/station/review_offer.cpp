/*
 * Holds the one refused attempt that may be offered for manual review, and records the operator's
 * decision on it. attemptEnded clears any earlier case and keeps a new one only for a recorded,
 * unpassed attempt with a result row. offered shows it only while that same attempt is still the
 * ended one and no decision has been taken. submit validates, confirms and records the decision,
 * then marks the case decided when the decision was for its row.
 */
#include "review_offer.h"

#include "core/logging.h"

namespace qv {

void ReviewOffer::attemptEnded(const AttemptEnding& ending, const AttemptState& state,
                               const std::optional<ResultRowKey>& row) {
    // Every ending clears the previous case and its decided flag, so a case never carries over to
    // a later ending.
    decided_ = false;
    case_.reset();
    if (!ending.recorded || ending.outcome == AttemptOutcome::Passed || !row)
        return;
    ReviewCase c;
    c.row = *row;
    c.attemptId = ending.attemptId;
    c.score = ending.score;
    c.refusal = ending.progress;
    c.name = state.CurrentCard.Name;
    c.idNumber = state.CurrentCard.ID;
    c.cardPhoto = state.CardPhotoStream;
    c.facePhoto = state.FacePhotoStream;
    case_ = std::move(c);
}

std::optional<ReviewCase> ReviewOffer::offered(const Attempt& attempt, bool reviewOn) const {
    if (!reviewOn || !case_ || decided_ || attempt.phase() != Attempt::Phase::Ended ||
        attempt.id() != case_->attemptId)
        return std::nullopt;
    return case_;
}

bool ReviewOffer::submit(const ReviewDecision& decision, ManualReviews& reviews,
                         Prompter& prompter) {
    if (const QString fault = ManualReviews::decisionFault(decision); !fault.isEmpty()) {
        prompter.information(QStringLiteral("提示信息"), fault);
        return false;
    }
    const StoredReview shown{decision.verdict,
                             ManualReviews::storedReason(decision),
                             decision.operatorName.simplified(),
                             {}};
    if (!prompter.confirm(QStringLiteral("人工核验"),
                          QStringLiteral("确定记录 ") + ManualReviews::paneLine(shown) +
                              QStringLiteral(" 吗？"),
                          PromptIcon::Question, PromptOwner::Application))
        return false;
    // The operator's name is kept once the operator confirms, even when recording then refuses.
    operatorName_ = shown.operatorName;
    try {
        reviews.record(decision);
    } catch (const ReviewRefused& e) {
        prompter.warning(QStringLiteral("提示信息"), e.text());
        return false;
    }
    qCInfo(lcStation).noquote() << "manual review of row" << decision.row.id << "by"
                                << shown.operatorName << ":" << ManualReviews::paneLine(shown);
    // A decision settles the offered case only when both the row id and signtime match; a decision
    // on another row is recorded but leaves the offer open.
    if (case_ && case_->row.id == decision.row.id && case_->row.signtime == decision.row.signtime)
        decided_ = true;
    return true;
}

} // namespace qv
