#pragma once

#include "records/browser.h"

#include <QDateTime>
#include <QString>
#include <optional>

namespace qv {

// "yyyy-mm-dd hh:nn:ss" of the export; empty for a null stamp.
QString exportDateTime(Stamp stamp);
// The score as a whole percentage ("88%"), exact halves to the even neighbour; empty for none.
QString scorePercentText(std::optional<float> score);

// Leading and trailing blanks and control characters removed (everything up to U+0020).
QString trimCell(const QString& text);
// A number cell's text: general decimal form, at most 15 significant digits.
QString generalNumberText(double value);

// A spreadsheet day number (1900 date system, or 1904 when the workbook says so) as a local
// date and time, the fraction read to the millisecond and then cut to the whole second.
// Invalid for a number that is no date (out of range, or the 1900 system's 29 February).
QDateTime fromDayNumber(double days, bool date1904);

// Date-times as operators type them: "2024-06-05 08:30:00", "2024/6/5 8:30", "2024-06-05",
// "2024.6.5", "2024年6月5日 8:30", an ISO "T" between date and time; seconds optional; a
// fraction of a second is dropped. Nothing for any other text or an impossible date.
std::optional<QDateTime> parseTypedDateTime(const QString& text);

// Whether t lies after the zero point of the date scale (1899-12-30 00:00); a window bound at
// or before it means none. Judged by wall-clock date and time, which spares a time-zone
// conversion per roster cell.
bool isAfterScaleZero(const QDateTime& t);

} // namespace qv
