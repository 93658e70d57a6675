#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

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
// Each stored result, as the JSON array [station, local_id, "YYYY-MM-DD hh:mm:ss.zzz"].
inline constexpr const char* kResultsChannel = "quorvant_results";

// The numbered migrations, in order; migration N is element N-1.
const QStringList& migrations();
// Creates or upgrades the schema: every migration not yet applied runs in a transaction of its
// own together with its entry in the version table. Returns the numbers applied. Throws
// CentralError (the failing migration leaves nothing behind).
QList<int> migrate(PgConnection& conn, const std::function<void(int)>& applied = {});
// The version the server's schema is at (0: none).
int schemaVersion(PgConnection& conn);
// The commands an administrator runs to create a login role for a station and one for a
// supervisor (passwords asked for at the prompt) and to bind the station's login.
QString roleStatements(const QString& station, const QString& supervisor);

// Binds a station login to the station name it writes as (the owner's right); a login bound
// before is bound anew. Throws CentralError: no such login, not a station login, or the name
// held by another login.
void bindStation(PgConnection& conn, const QString& login, const QString& station);
// True when the login was bound.
bool unbindStation(PgConnection& conn, const QString& login);
// Every binding as (login, station), by station.
std::vector<std::pair<QString, QString>> stationBindings(PgConnection& conn);
// The station name this session's login is bound to; null when none.
QString boundStation(PgConnection& conn);
} // namespace central

} // namespace qv
