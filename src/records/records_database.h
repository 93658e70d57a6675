#pragma once

#include "core/clock.h"
#include "core/prompter.h"
#include "core/station_paths.h"
#include "database.h"
#include "database_key.h"

#include <QString>
#include <functional>

namespace qv {

// The station's records file in the working folder: its creation with the three tables and first
// rows, the start-up connection, repair with compaction, and the clear command. The one
// connection lives here; every other part uses connection().
class RecordsDatabase {
public:
    static constexpr const char* kFileName = "ficdata.dat";

    RecordsDatabase(Prompter& prompter, const Clock& clock, StationPaths paths, DatabaseKey key,
                    QString machineId);

    QString filePath() const;
    Database& connection() { return db_; }

    // Start-up: creates the file when it is missing, then connects. False when the program must
    // end after start-up; the operator has been told why.
    [[nodiscard]] bool OpenRecordsDatabase();
    // Creates the file, its tables and first rows. The file appears only once it is complete.
    bool CreateDatabase();
    // Repairs (rebuilds a damaged file from its readable rows) and compacts the file at path;
    // the connection is closed meanwhile and reopened at the end. Throws DatabaseError only
    // when the file cannot be reopened.
    bool RepairAndCompactDatabase(const QString& path);
    // The clear command: after confirmation deletes every students row and compacts. relist
    // shows the full listing again; it runs after the deletion and after the compaction.
    // True when rows were deleted.
    bool clearAllRecords(const std::function<void()>& relist = {});

    // The table statements, in the order they are run.
    static QStringList schemaStatements();

private:
    void plainMessage(const QString& text);
    static void restrictToOwner(const QString& path);
    // Throws DatabaseError when the open file cannot take a write.
    void probeWrite();
    void fillNewDatabase(Database& fresh);
    void repair(const QString& path);

    Prompter& prompter_;
    const Clock& clock_;
    StationPaths paths_;
    DatabaseKey key_;
    QString machineId_;
    Database db_;
};

} // namespace qv
