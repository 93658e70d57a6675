/*
 * Checks and stores an operator's decision about a refused verification, and reads it back for the
 * detail pane. decisionFault and storedReason vet the name and reason before the file is touched;
 * record re-reads the students row in a transaction to confirm the same FAIL result, then inserts
 * one manual_review row keyed by student and result time. find joins on that time, so a row
 * verified again no longer shows an older decision.
 */
#include "manual_review.h"

#include "roster_rules.h"

#include <sqlite3.h>

namespace qv {

namespace {

QString verdictCode(ReviewVerdict verdict) {
    return verdict == ReviewVerdict::Admitted ? QStringLiteral("PASS") : QStringLiteral("FAIL");
}

// Any code other than PASS reads back as Refused.
ReviewVerdict verdictOf(const QString& code) {
    return code == QLatin1StringView("PASS") ? ReviewVerdict::Admitted : ReviewVerdict::Refused;
}

// The first control or format character found makes the text unusable.
bool hasControl(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return true;
    return false;
}

} // namespace

const QStringList& ManualReviews::reasons() {
    static const QStringList list{QStringLiteral("证件照片年代久远"), QStringLiteral("容貌变化"),
                                  QStringLiteral("光线或设备原因"), QStringLiteral("其他")};
    return list;
}

QString ManualReviews::verdictText(ReviewVerdict verdict) {
    return verdict == ReviewVerdict::Admitted ? QStringLiteral("通过") : QStringLiteral("不通过");
}

QString ManualReviews::verdictText(const QString& stored) {
    return stored.isEmpty() ? QString() : verdictText(verdictOf(stored));
}

QString ManualReviews::paneLine(const StoredReview& review) {
    return QStringLiteral("人工核验：") + verdictText(review.verdict) + u'（' +
           review.operatorName + u'，' + review.reason + u'）';
}

// The first fault wins: the reason must be in reasons(), a listed reason other than the last is
// stored as it is, and the last needs words of its own, whitespace collapsed, within kOtherWidth
// as roster::characters counts them.
QString ManualReviews::storedReason(const ReviewDecision& decision, QString* fault) {
    auto refuse = [&](const char* text) {
        if (fault)
            *fault = QString::fromUtf8(text);
        return QString();
    };
    if (!reasons().contains(decision.reason))
        return refuse("请选择人工核验的原因！");
    if (decision.reason != otherReason())
        return decision.reason;
    const QString words = decision.otherText.simplified();
    if (words.isEmpty())
        return refuse("请填写其他原因！");
    if (roster::characters(words) > kOtherWidth || hasControl(words))
        return refuse("其他原因最多40个字，且不能含控制字符！");
    // Example: other words "  old   photo " are stored as "其他：old photo".
    return otherReason() + u'：' + words;
}

QString ManualReviews::decisionFault(const ReviewDecision& decision) {
    const QString name = decision.operatorName.simplified();
    if (name.isEmpty())
        return QStringLiteral("请填写核验人姓名！");
    if (roster::characters(name) > kOperatorWidth || hasControl(name))
        return QStringLiteral("核验人姓名最多20个字，且不能含控制字符！");
    QString fault;
    // Only the fault text is wanted; the returned reason is dropped.
    storedReason(decision, &fault);
    return fault;
}

void ManualReviews::prepare(Database& db) {
    // The moment of the verdict is the stored text itself, as the hall link keys results; its
    // name differs from the students' columns, so listings join the table without qualifying.
    db.executeNative(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS manual_review (student_id INTEGER NOT NULL, "
        "result_time TEXT NOT NULL, decision TEXT NOT NULL CHECK (decision IN ('PASS', 'FAIL')), "
        "reason TEXT NOT NULL, operator TEXT NOT NULL, decided_at TEXT NOT NULL, "
        "UNIQUE (student_id, result_time))"));
}

bool ManualReviews::present(Database& db) {
    // Reads sqlite_master, so a file without the table gives false instead of a failing query.
    return db.scalar(
                 QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?"),
                 {QString::fromLatin1(kTable)})
               .toLongLong() > 0;
}

void ManualReviews::record(const ReviewDecision& decision) {
    if (const QString fault = decisionFault(decision); !fault.isEmpty())
        throw ReviewRefused(fault);
    // Every throw below leaves the transaction uncommitted, so its destructor rolls back and
    // nothing is stored.
    Transaction t(db_);
    {
        Query row(db_, QStringLiteral("SELECT signres FROM students WHERE ID=? AND signtime=?"));
        row.addBindValue(decision.row.id).addBindValue(decision.row.signtime);
        // The row must still carry the exact signtime the operator saw; a later verification
        // changes it and refuses the decision.
        if (!row.next())
            throw ReviewRefused(QStringLiteral("该核验记录已不存在或已重新核验，人工核验未记录！"));
        if (row.text(QStringLiteral("signres")) != QLatin1StringView("FAIL"))
            throw ReviewRefused(QStringLiteral("只有核验失败的记录可以人工核验！"));
    }
    try {
        // result_time is taken from the row's stored signtime as text (the || '' makes it text),
        // the same expression find joins on.
        db_.execute(QStringLiteral("INSERT INTO manual_review (student_id, result_time, decision, "
                                   "reason, operator, decided_at) SELECT ID, signtime || '', ?, "
                                   "?, ?, ? FROM students WHERE ID=?"),
                    {verdictCode(decision.verdict), storedReason(decision),
                     decision.operatorName.simplified(), clock_.now(), decision.row.id});
    } catch (const DatabaseError& e) {
        // The low byte of the code is SQLite's primary result code; a constraint failure is
        // reported as an existing decision, and any other fault is rethrown unchanged.
        if ((e.code() & 0xff) == SQLITE_CONSTRAINT)
            throw ReviewRefused(QStringLiteral("该核验记录已有人工核验结果，不能再次核验！"));
        throw;
    }
    t.commit();
}

std::optional<StoredReview> ManualReviews::find(Database& db, qint64 resultId) {
    if (!present(db))
        return std::nullopt;
    Query q(db, QStringLiteral("SELECT r.decision, r.reason, r.operator, r.decided_at FROM "
                               "manual_review r JOIN students s ON s.ID = r.student_id AND "
                               "s.signtime || '' = r.result_time WHERE r.student_id=?"));
    q.addBindValue(resultId);
    if (!q.next())
        return std::nullopt;
    StoredReview review;
    review.verdict = verdictOf(q.text(QStringLiteral("decision")));
    review.reason = q.text(QStringLiteral("reason"));
    review.operatorName = q.text(QStringLiteral("operator"));
    review.decidedAt = q.dateTime(QStringLiteral("decided_at"));
    return review;
}

} // namespace qv
