// The engine file check over the libs rows and the working folder.
#include "records/database.h"
#include "records/records_database.h"
#include "updates/engine_files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>

namespace {

using qv::Database;

struct LibRow {
    std::optional<QString> name; // nullopt: NULL
    QString type = QStringLiteral("rzsdk");
};

TEST(CheckEngineFiles, RowsAndFiles) {
    const QString a = QStringLiteral("libquorvant_detect.so");
    const QString b = QStringLiteral("libquorvant_landmark.so");
    const QString c = QStringLiteral("libquorvant_feature.so");
    const QString gone = QStringLiteral("libgone.so");
    struct Case {
        const char* name;
        std::vector<LibRow> rows;
        int result;
    };
    const Case cases[] = {
        {"complete", {{a}, {b}, {c}}, qv::EngineFilesComplete},
        {"more rows than three", {{a}, {b}, {c}, {a}}, qv::EngineFilesComplete},
        {"two rows", {{a}, {b}}, qv::EngineFilesTooFew},
        {"other kinds do not count",
         {{a}, {b}, {c, QStringLiteral("other")}},
         qv::EngineFilesTooFew},
        {"unnamed row", {{a}, {std::nullopt}, {c}}, qv::EngineFileUnnamed},
        {"missing file", {{a}, {b}, {gone}}, qv::EngineFileMissing},
        {"first failing row decides", {{gone}, {std::nullopt}, {c}}, qv::EngineFileMissing},
        {"name taken untrimmed", {{a}, {QStringLiteral(" ") + b}, {c}}, qv::EngineFileMissing},
        {"empty name is no file", {{a}, {QString()}, {c}}, qv::EngineFileMissing},
        {"a folder is no file", {{a}, {QStringLiteral("sub")}, {c}}, qv::EngineFileMissing},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const QString& f : {a, b, c}) {
            QFile file(dir.filePath(f));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        Database db;
        db.open(dir.filePath(QStringLiteral("t.dat")), "k", Database::OpenMode::CreateNew);
        for (const QString& sql : qv::RecordsDatabase::schemaStatements())
            db.execute(sql);
        for (const LibRow& row : cs.rows)
            db.append(QStringLiteral("libs"),
                      {{QStringLiteral("FileName"), row.name ? QVariant(*row.name) : QVariant()},
                       {QStringLiteral("FileType"), row.type}});
        EXPECT_EQ(qv::CheckEngineFiles(db, dir.path()), cs.result);
    }
}

} // namespace
