#pragma once

#include "card_record.h"
#include "core/clock.h"
#include "database.h"
#include "manual_review.h"
#include "settings/station_settings.h"

#include <QString>
#include <optional>

namespace qv {

// Turns the outcome of one verification into a students row and keeps the status bar counters.
// Database faults are not handled here: DatabaseError reaches the caller.
class VerificationRecorder {
public:
    VerificationRecorder(Database& db, const Clock& clock, const StationSettings& settings);

    // Fill-in mode, before a comparison: 0 a row of this person is open now (or has no window),
    // 1 listed but outside every window, 2 not listed. Leaves ResultMessage; does not clear it.
    int CheckRoster(const TIdCardRec& card);
    // Writes the outcome; true when a row was added or filled in.
    bool RecordResult(const VerificationOutcome& outcome);
    // Recounts both counters from the table and renders the counter text.
    void RefreshCounters();

    // Counter text of the status pane for a mode; none for modes that leave the pane unchanged.
    static std::optional<QString> counterText(int32_t mode, qint64 verified, qint64 total);
    // "核验时段：start~stop", the note for a person outside a window.
    static QString windowText(const QDateTime& start, const QDateTime& stop);
    // Whether a roster window admits the moment now (bounds at whole seconds, both strict).
    static bool windowOpen(const QVariant& start, const QVariant& stop, const QDateTime& now);

    QString ResultMessage;
    qint64 VerifiedCount = 0;
    qint64 TotalCount = 0;
    QString counterLine; // shown in RzStatusPane2
    // The row the last RecordResult wrote; none when it wrote nothing.
    std::optional<ResultRowKey> lastRecorded;

private:
    void renderCounters();

    Database& db_;
    const Clock& clock_;
    const StationSettings& settings_;
};

// The fixed form of a date-time shown to the operator in notes.
inline constexpr const char* kShownDateTimeFormat = "yyyy-MM-dd HH:mm:ss";

} // namespace qv
