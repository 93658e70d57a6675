#pragma once

#include "core/clock.h"
#include "core/errors.h"
#include "database.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

// One recorded result: the students row and the stored moment of its verdict. A row verified
// again (fill-in mode) carries another moment and is another result.
struct ResultRowKey {
    qint64 id = 0;
    QDateTime signtime;
};

enum class ReviewVerdict { Admitted, Refused };

// What the operator decided about a refused result, before it is stored.
struct ReviewDecision {
    ResultRowKey row;
    ReviewVerdict verdict = ReviewVerdict::Refused;
    QString reason;       // one of ManualReviews::reasons()
    QString otherText;    // the operator's words when the reason is "其他"
    QString operatorName; // who decided
};

// A decision as stored.
struct StoredReview {
    ReviewVerdict verdict = ReviewVerdict::Refused;
    QString reason; // "其他" carries the operator's words after it: "其他：…"
    QString operatorName;
    QDateTime decidedAt;
};

// A decision that is not stored, with the text the operator reads.
class ReviewRefused : public StationError {
public:
    using StationError::StationError;
};

// The operator's decision after a refusal ("人工核验"): kept in a table of its own beside the
// refused row, which stays exactly as recorded, and one decision per result. Counters, listings
// and the hall's results never change through it.
class ManualReviews {
public:
    static constexpr const char* kTable = "manual_review";
    static constexpr int kOperatorWidth = 20, kOtherWidth = 40;

    ManualReviews(Database& db, const Clock& clock) : db_(db), clock_(clock) {}

    // The reasons the operator picks from; the last one asks for words of their own.
    static const QStringList& reasons();
    static QString otherReason() { return reasons().constLast(); }
    // "通过" / "不通过".
    static QString verdictText(ReviewVerdict verdict);
    // The same for a stored decision ("PASS", "FAIL"); empty for none.
    static QString verdictText(const QString& stored);
    // The detail pane's line: "人工核验：通过（张三，证件照片年代久远）".
    static QString paneLine(const StoredReview& review);
    // The reason as stored; empty when the decision cannot be stored, with fault saying why.
    static QString storedReason(const ReviewDecision& decision, QString* fault = nullptr);
    // The first fault of a decision the operator is about to confirm; empty when it can be stored.
    static QString decisionFault(const ReviewDecision& decision);

    // Makes the table when the file has none (files made before it existed).
    static void prepare(Database& db);
    // Whether the file has the table; readers of a file never written to need not find one.
    static bool present(Database& db);

    // Stores the decision in one transaction. Throws ReviewRefused when the decision is incomplete,
    // the row is gone, verified again or no refusal, or it has a decision already; DatabaseError
    // for a fault of the file. Nothing is stored then.
    void record(const ReviewDecision& decision);
    // The decision about the row's current result, if any.
    static std::optional<StoredReview> find(Database& db, qint64 resultId);

private:
    Database& db_;
    const Clock& clock_;
};

} // namespace qv
