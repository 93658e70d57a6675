// records-fixture FOLDER [ROWS]: writes FOLDER/ficdata.dat with ROWS students rows (default 12),
// for demonstrations and screenshots of the records page.
#include "fixture_rows.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: records-fixture FOLDER [ROWS]\n");
        return 2;
    }
    bool ok = true;
    const int rows = args.size() == 3 ? args[2].toInt(&ok) : 12;
    if (!ok || rows < 0) {
        std::fprintf(stderr, "records-fixture: ROWS must be a whole number\n");
        return 2;
    }
    const QString folder = QDir(args[1]).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "records-fixture: cannot make %s\n", qPrintable(folder));
        return 1;
    }
    if (QFileInfo::exists(QDir(folder).filePath(QStringLiteral("ficdata.dat")))) {
        std::fprintf(stderr, "records-fixture: %s already holds ficdata.dat\n", qPrintable(folder));
        return 1;
    }
    qv::fixture::QuietPrompter prompter;
    qv::SystemClock clock;
    // The key the station beside this tool would use for that folder.
    const qv::StationPaths paths{QCoreApplication::applicationDirPath(), QStringLiteral("quorvant"),
                                 folder};
    qv::RecordsDatabase records(prompter, clock, paths, qv::DatabaseKey::resolve(paths),
                                QStringLiteral("FIXTURE"));
    if (!records.OpenRecordsDatabase())
        return 1;
    try {
        qv::fixture::fillStudents(records.connection(), rows, clock.now().addSecs(-60));
    } catch (const qv::DatabaseError& e) {
        std::fprintf(stderr, "records-fixture: %s\n", qPrintable(e.text()));
        return 1;
    }
    std::printf("%s: %d rows\n", qPrintable(records.filePath()), rows);
    return 0;
}
