#pragma once

#include "records/browser.h"

#include <QDateTime>
#include <QString>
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

// Replaces the hall's roster in one transaction and tells the listening stations. Returns the
// new version. Throws CentralError (the old roster stays).
qint64 publishRoster(PgConnection& conn, const std::vector<HallRosterEntry>& entries);
// The hall's roster as one consistent snapshot.
HallRoster fetchRoster(PgConnection& conn);
qint64 rosterVersion(PgConnection& conn);

// The version last applied to this records file (0: none).
qint64 appliedRosterVersion(Database& db);
// In one transaction: removes the rows without a result and adds the hall's entries, except
// persons (name and ID number) whose row already holds a result; rows holding a result are
// never removed. Returns the rows added.
int applyRoster(Database& db, const HallRoster& roster);

enum class HallScope { All, Unverified, Verified, Passed, Failed };
// The hall's rows in the export's layout, in time order: results (Unverified: the roster's
// persons without any result). station empty: every station.
std::vector<ListingRow> fetchHallRows(PgConnection& conn, HallScope scope, const QString& station);

} // namespace central
} // namespace qv
