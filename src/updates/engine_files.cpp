#include "engine_files.h"

#include "records/database.h"

#include <QFileInfo>
#include <vector>

namespace qv {

int CheckEngineFiles(Database& db, const QString& workingDir) {
    Query rows(db, QStringLiteral("select * from libs where FileType=? order by ID"));
    rows.addBindValue(QStringLiteral("rzsdk"));
    struct Row {
        bool named;
        QString name;
    };
    std::vector<Row> found;
    while (rows.next())
        found.push_back(
            {!rows.isNull(QStringLiteral("FileName")), rows.text(QStringLiteral("FileName"))});
    int result = EngineFilesComplete;
    if (found.size() < 3) {
        result = EngineFilesTooFew;
    } else {
        for (const Row& row : found) {
            if (!row.named) {
                result = EngineFileUnnamed;
                break;
            }
            // A folder (or an empty name, the working folder itself) is no engine file.
            if (!QFileInfo(workingDir + QLatin1Char('/') + row.name).isFile()) {
                result = EngineFileMissing;
                break;
            }
        }
    }
    return result;
}

} // namespace qv
