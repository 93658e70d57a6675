#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace qv {

class PgConnection;

// The hall's schema on the central server. Stations log in as members of kStationGroup: they
// may add results and read the roster, nothing else. Supervisors (kSupervisorGroup) read every
// result and publish rosters.
namespace central {
inline constexpr const char* kSchema = "quorvant";
inline constexpr const char* kStationGroup = "quorvant_station";
inline constexpr const char* kSupervisorGroup = "quorvant_supervisor";
inline constexpr const char* kRosterChannel = "quorvant_roster";

// The numbered migrations, in order; migration N is element N-1.
const QStringList& migrations();
// Creates or upgrades the schema: every migration not yet applied runs in a transaction of its
// own together with its entry in the version table. Returns the numbers applied. Throws
// CentralError (the failing migration leaves nothing behind).
QList<int> migrate(PgConnection& conn, const std::function<void(int)>& applied = {});
// The version the server's schema is at (0: none).
int schemaVersion(PgConnection& conn);
// The statements an administrator runs to create a login role for a station and one for a
// supervisor, with placeholder passwords.
QString roleStatements(const QString& station, const QString& supervisor);
} // namespace central

} // namespace qv
