#pragma once

#include <QDateTime>
#include <QString>

namespace qv::roster {

// The widths of the students table's roster columns, in characters.
inline constexpr int kNameWidth = 11, kIdsnWidth = 21, kMobileWidth = 20, kRemarkWidth = 50;

// Characters as the table counts them: a character beyond the basic plane is one.
qsizetype characters(const QString& text);

// One roster person as it would be stored (an invalid bound: none).
struct RosterFields {
    QString name, idsn, mobile, remark;
    QDateTime start, stop;
};

// The faults found before an ID number outside the pattern is asked about (missing or too
// wide name or ID number); empty when none. rowText names the row in the message.
QString identityFault(const RosterFields& row, const QString& rowText);
// The row's first fault, empty when it can be stored; startOk/stopOk: whether the bounds as
// given could be read at all.
QString rowFault(const RosterFields& row, const QString& rowText, bool startOk = true,
                 bool stopOk = true);

} // namespace qv::roster
