#pragma once

#include "records/browser.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace qv {

class Database;
class PgConnection;

struct HallRosterEntry {
    QString name, idsn, mobile, remark;
    QDateTime start, stop; // invalid: no bound
};
struct HallRoster {
    qint64 version = 0; // 0: none published
    std::vector<HallRosterEntry> entries;
};

namespace central {

// The largest roster a station takes from the hall, in persons and in bytes of text. A larger
// one is refused whole before it is read, as is one with any faulty row; the supervisor's
// publication keeps to the same bound.
inline constexpr int kMaxRosterRows = 100000;
inline constexpr qint64 kMaxRosterBytes = 16 * 1024 * 1024;

// Replaces the hall's roster in one transaction and tells the listening stations. Returns the
// new version. Throws CentralError (the old roster stays).
qint64 publishRoster(PgConnection& conn, const std::vector<HallRosterEntry>& entries);
// The hall's roster as one consistent snapshot, every row checked by the local import's rules.
// Throws CentralError (kind Refused) for a roster over the bound or with a faulty row, naming
// the first fault; nothing of it is returned.
HallRoster fetchRoster(PgConnection& conn);
qint64 rosterVersion(PgConnection& conn);

// The version last applied to this records file (0: none).
qint64 appliedRosterVersion(Database& db);
// In one transaction: removes the rows without a result and adds the hall's entries, except
// persons (name and ID number) whose row already holds a result; rows holding a result are
// never removed. Returns the rows added. stopRequested (looked at between rows) rolls it all
// back and throws CentralError (kind Stopped).
int applyRoster(Database& db, const HallRoster& roster,
                const std::function<bool()>& stopRequested = {});

enum class HallScope { All, Unverified, Verified, Passed, Failed };
// The hall's rows in the export's layout, in time order: results (Unverified: the roster's
// persons without any result). origin[i] holds the cells after the export's own for rows[i]:
// station, local ID, time of the result and of its receipt to the millisecond, and the login
// that sent it (empty for a roster person).
struct HallRows {
    std::vector<ListingRow> rows;
    std::vector<QStringList> origin;
};
QStringList hallOriginHeaders();
// station empty: every station.
HallRows fetchHallRows(PgConnection& conn, HallScope scope, const QString& station);

} // namespace central
} // namespace qv
