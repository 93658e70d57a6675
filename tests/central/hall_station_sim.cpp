// A station's hall link without camera or reader, for the set-up script: reads section CENTRAL
// of FOLDER/quorvant.ini and FOLDER/quorvant.centralkey exactly as the station does, records N
// results in FOLDER/ficdata.dat and runs the link until the server holds them all.
//   hall-station-sim FOLDER N
// Prints the status line; exit 0 once it reads "中心库已同步", 1 otherwise (within 30 s).
#include "central/central_settings.h"
#include "central/central_sync.h"
#include "core/clock.h"
#include "core/station_paths.h"
#include "records/database.h"
#include "records/recorder.h"
#include "records/records_database.h"
#include "settings/ini_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdio>

int main(int argc, char** argv) {
    using namespace qv;
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: hall-station-sim FOLDER N\n");
        return 2;
    }
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const int results = QString::fromLatin1(argv[2]).toInt();
    const StationPaths paths{folder, QStringLiteral("quorvant"), folder};
    IniFile ini(paths.settingsFile());
    const CentralSettings settings = CentralSettings::load(ini, paths);
    if (!settings.refusal().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(settings.refusal()));
        return 1;
    }
    Database db;
    db.open(paths.inWorking(QStringLiteral("ficdata.dat")), "k", Database::OpenMode::CreateNew);
    for (const QString& sql : RecordsDatabase::schemaStatements())
        db.execute(sql);
    ManualClock clock{QDateTime(QDate(2026, 6, 5), QTime(8, 0))};
    for (int i = 0; i < results; ++i) {
        clock.advanceMs(1000);
        StationSettings station;
        VerificationRecorder recorder(db, clock, station);
        TIdCardRec card;
        card.Name = QStringLiteral("张%1").arg(i);
        card.ID = QStringLiteral("11010119900101%1").arg(1000 + i);
        card.RZres = 1;
        card.RZscore = 0.9f;
        recorder.RecordResult({card, QByteArray("card"), QByteArray("face")});
    }
    CentralSync sync(db, settings, {.batchSize = 100, .retryMs = 500, .attemptRunning = {}});
    sync.start();
    QElapsedTimer t;
    t.start();
    while (sync.statusText() != QStringLiteral("中心库已同步") && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("%s\n", qPrintable(sync.statusText()));
    if (!sync.lastError().isEmpty())
        std::printf("%s\n", qPrintable(sync.lastError()));
    sync.stop();
    return sync.statusText() == QStringLiteral("中心库已同步") ? 0 : 1;
}
