/*
 * Checks a card holder against the students roster and records each verification, keeping the
 * counters shown to the operator. Mode 0 appends a new row per verification; any other mode fills
 * in the roster row whose window is open now, so the person must be listed. CheckRoster and
 * RecordResult leave their message in ResultMessage, RecordResult also sets lastRecorded to the
 * written result, and both it and RefreshCounters end by re-rendering counterLine.
 */
#include "recorder.h"

namespace qv {

namespace {

// Name and ID number must match together, and one person may have several rows, each with its own
// window.
const QString kRosterQuery = QStringLiteral(
    "select ID, signtime, signstart, signstop from students where name=? and idsn=?");

// Drops the milliseconds, so a bound compares at its whole second.
QDateTime wholeSeconds(const QDateTime& t) {
    QDateTime r = t;
    const QTime time = t.time();
    r.setTime(QTime(time.hour(), time.minute(), time.second()));
    return r;
}

} // namespace

VerificationRecorder::VerificationRecorder(Database& db, const Clock& clock,
                                           const StationSettings& settings)
    : db_(db), clock_(clock), settings_(settings) {}

bool VerificationRecorder::windowOpen(const QVariant& start, const QVariant& stop,
                                      const QDateTime& now) {
    // A row missing either bound is open at any time; bounds that do not convert to times close
    // it.
    if (!start.isValid() || !stop.isValid())
        return true;
    const QDateTime from = start.toDateTime();
    const QDateTime to = stop.toDateTime();
    if (!from.isValid() || !to.isValid())
        return false;
    // Both ends are exclusive: for a window 08:00:00 to 09:00:00, 08:00:00 itself is refused and
    // 08:00:00.5 is admitted.
    return now > wholeSeconds(from) && now < wholeSeconds(to);
}

QString VerificationRecorder::windowText(const QDateTime& start, const QDateTime& stop) {
    const QLatin1StringView format(kShownDateTimeFormat);
    return QStringLiteral("核验时段：") + start.toString(format) + u'~' + stop.toString(format);
}

std::optional<QString> VerificationRecorder::counterText(int32_t mode, qint64 verified,
                                                         qint64 total) {
    if (mode == 0)
        return QStringLiteral("核验总人次：") + QString::number(verified);
    // A stored 2 is fill-in mode everywhere else (status bar, recording): count as it does.
    if (mode == 1 || mode == 2)
        return QStringLiteral("核验总人次：") + QString::number(verified) + u'/' +
               QString::number(total);
    // Other modes give no text, and renderCounters then keeps the previous line.
    return std::nullopt;
}

void VerificationRecorder::renderCounters() {
    if (auto text = counterText(settings_.Mode, VerifiedCount, TotalCount))
        counterLine = *text;
}

int VerificationRecorder::CheckRoster(const TIdCardRec& card) {
    const QDateTime now = clock_.now();
    Query q(db_, kRosterQuery);
    q.addBindValue(card.Name).addBindValue(card.ID);
    bool listed = false;
    // Returns 0 at the first open row; otherwise ResultMessage names the last closed window seen
    // and the result is 1, or 2 when no row matches.
    while (q.next()) {
        listed = true;
        const QVariant start = q.value(QStringLiteral("signstart"));
        const QVariant stop = q.value(QStringLiteral("signstop"));
        if (windowOpen(start, stop, now))
            return 0;
        ResultMessage = windowText(start.toDateTime(), stop.toDateTime());
    }
    if (!listed) {
        ResultMessage = QStringLiteral("查无此人");
        return 2;
    }
    return 1;
}

bool VerificationRecorder::RecordResult(const VerificationOutcome& outcome) {
    ResultMessage.clear();
    lastRecorded.reset();
    const TIdCardRec& card = outcome.card;
    const QDateTime now = clock_.now();
    // Any nonzero mode is fill-in here, not only 1 and 2.
    const bool fillIn = settings_.Mode != 0;

    Fields fields{{QStringLiteral("signtime"), now}};
    // Fill-in leaves name and idsn alone: they are what the roster row was matched on.
    if (!fillIn) {
        fields.push_back({QStringLiteral("idsn"), card.ID});
        fields.push_back({QStringLiteral("name"), card.Name});
    }
    fields.insert(fields.end(),
                  {{QStringLiteral("gender"), card.Gender},
                   {QStringLiteral("folk"), card.Folk},
                   {QStringLiteral("birthday"), card.Birth},
                   {QStringLiteral("address"), card.Addr},
                   {QStringLiteral("agency"), card.Agency},
                   {QStringLiteral("valid"), card.Valid},
                   {QStringLiteral("signres"),
                    card.RZres == 1 ? QStringLiteral("PASS") : QStringLiteral("FAIL")},
                   {QStringLiteral("score"), card.RZscore}});
    // Empty photos are left out, so an update keeps any photo already stored.
    if (!outcome.cardPhoto.isEmpty())
        fields.push_back({QStringLiteral("IdPhoto"), outcome.cardPhoto});
    if (!outcome.facePhoto.isEmpty())
        fields.push_back({QStringLiteral("photo"), outcome.facePhoto});

    bool written = false;
    if (fillIn) {
        bool listed = false;
        qint64 target = -1;
        bool repeat = false;
        {
            Query q(db_, kRosterQuery);
            q.addBindValue(card.Name).addBindValue(card.ID);
            while (q.next()) {
                listed = true;
                const QVariant start = q.value(QStringLiteral("signstart"));
                const QVariant stop = q.value(QStringLiteral("signstop"));
                if (windowOpen(start, stop, now)) {
                    target = q.integer(QStringLiteral("ID"));
                    // A non-blank signtime marks an earlier verification: the row is still
                    // overwritten, but VerifiedCount is not raised again.
                    repeat = !q.text(QStringLiteral("signtime")).trimmed().isEmpty();
                    break;
                }
                ResultMessage = windowText(start.toDateTime(), stop.toDateTime());
            }
        }
        // Listed rows with no open window write nothing; the message keeps the last window's text.
        if (!listed) {
            ResultMessage = QStringLiteral("查无此人");
        } else if (target >= 0) {
            db_.update(QStringLiteral("students"), target, fields);
            lastRecorded = ResultRowKey{target, now};
            if (repeat)
                ResultMessage = QStringLiteral("重复核验");
            else
                ++VerifiedCount;
            written = true;
        }
    } else {
        lastRecorded = ResultRowKey{db_.append(QStringLiteral("students"), fields), now};
        ++TotalCount;
        ++VerifiedCount;
        written = true;
    }
    renderCounters();
    return written;
}

void VerificationRecorder::RefreshCounters() {
    // The verified rows are counted as all rows less the unverified ones: the engine finds the
    // NULLs by a range of the result index but would walk the whole index for "not NULL".
    TotalCount = db_.scalar(QStringLiteral("select count(*) from students")).toLongLong();
    // Example: 500 rows of which 120 have a NULL signres give 380 verified.
    VerifiedCount =
        TotalCount -
        db_.scalar(QStringLiteral("select count(*) from students where IsNull(signres)"))
            .toLongLong();
    renderCounters();
}

} // namespace qv
