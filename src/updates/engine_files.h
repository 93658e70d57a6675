#pragma once

#include <QString>

namespace qv {

class Database;

// Results of CheckEngineFiles.
enum EngineFilesCheck : int {
    EngineFilesComplete = 0,
    EngineFileUnnamed = 1, // a row without FileName
    EngineFileMissing = 2, // a row whose file is not in the working folder
    EngineFilesTooFew = 4, // fewer than three engine file rows
};

// Checks the engine file rows of the libs table against the working folder: at least three rows,
// each naming a file that exists (the name taken as stored). Rows are visited in table order and
// the first failing one decides; the engine files are ready exactly for EngineFilesComplete.
// DatabaseError reaches the caller.
int CheckEngineFiles(Database& db, const QString& workingDir);

} // namespace qv
