// Spreadsheet exchange on a large records file: the export of every row (time, peak memory,
// and the longest stretch the GUI thread goes without processing events while the records
// page exports), the import of a roster of as many rows (peak memory; and on the records
// page, how long the GUI thread goes without events while the task reads). The import's
// memory without the windows' share: import_bench.
// EXCHANGE_BENCH_ONLY=import skips the export parts. The records file is made once in
// $EXCHANGE_BENCH_DIR (default /tmp/qv-exchange-bench) and reused; rows: $EXCHANGE_BENCH_ROWS;
// EXCHANGE_BENCH_PHOTOS=0 makes the rows without photos.
#include "app/records_page.h"
#include "exchange/result_export.h"
#include "exchange/roster_import.h"
#include "exchange/xlsx_writer.h"
#include "fixture_rows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <array>
#include <cstdio>
#include <ctime>

namespace {

using namespace qv;

// Peak resident set since the last reset, from /proc.
double peakMB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}
// CPU time of the calling thread.
qint64 threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
// CPU time of the whole process: on a loaded machine it tells what an idle one would take.
qint64 processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

class Files final : public FileChooser {
public:
    QString target;
    QString saveFileName(const QString&, const QString&, const QString&, const QString&) override {
        return target;
    }
    QString openFileName(const QString&, const QString&, const QString&) override { return {}; }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rows = qEnvironmentVariableIsSet("EXCHANGE_BENCH_ROWS")
                         ? qEnvironmentVariableIntValue("EXCHANGE_BENCH_ROWS")
                         : 100000;
    const bool importOnly = qEnvironmentVariable("EXCHANGE_BENCH_ONLY") == QStringLiteral("import");
    // Without the export parts the records file stays empty: a folder of its own.
    const QString dir =
        qEnvironmentVariable("EXCHANGE_BENCH_DIR", QStringLiteral("/tmp/qv-exchange-bench")) +
        QStringLiteral("-%1").arg(rows) + (importOnly ? QStringLiteral("-import") : QString());
    QDir().mkpath(dir);

    fixture::QuietPrompter prompter;
    SystemClock clock;
    const StationPaths paths{dir, QStringLiteral("quorvant"), dir};
    const bool fresh =
        !importOnly && !QFileInfo::exists(QDir(dir).filePath(QStringLiteral("ficdata.dat")));
    RecordsDatabase records(prompter, clock, paths, DatabaseKey::builtIn(),
                            QStringLiteral("BENCH"));
    if (!records.OpenRecordsDatabase())
        qFatal("records file cannot be opened");
    if (fresh && qEnvironmentVariable("EXCHANGE_BENCH_PHOTOS") == QStringLiteral("0")) {
        // The export never reads photos; without them the file is made in a minute.
        Database& db = records.connection();
        Transaction t(db);
        Query q(db, QStringLiteral("INSERT INTO students (name, idsn, gender, address, signtime, "
                                   "signres, score, mobile, remark) VALUES (?,?,?,?,?,?,?,?,?)"));
        const QDateTime last(QDate(2026, 3, 5), QTime(17, 0));
        for (int i = 0; i < rows; ++i) {
            const bool roster = i % 10 == 9, pass = i % 6 != 0;
            q.reset();
            q.addBindValue(QStringLiteral("张三%1").arg(i))
                .addBindValue(fixture::citizenId(i, QDate(1960, 1, 1).addDays((i * 37) % 16000)))
                .addBindValue(i % 2 ? QStringLiteral("男") : QStringLiteral("女"))
                .addBindValue(QStringLiteral("北京市朝阳区建国路%1号").arg(i % 300 + 1))
                .addBindValue(roster ? QVariant() : QVariant(last.addSecs(-60LL * (rows - i))))
                .addBindValue(
                    roster ? QVariant()
                           : QVariant(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL")))
                .addBindValue(roster ? QVariant() : QVariant(0.8f + float(i % 19) / 100.0f))
                .addBindValue(QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')))
                .addBindValue(QStringLiteral("第%1考场").arg(i % 40 + 1));
            q.exec();
        }
        t.commit();
    } else if (fresh) {
        fixture::fillStudents(records.connection(), rows,
                              QDateTime(QDate(2026, 3, 5), QTime(17, 0)), {80, 100});
    }

    if (!importOnly) {
        // 1. The export walk alone, over the listing's rows as the records page shares them.
        Listing listing;
        listing.load(records.connection(), allRecordsQuery());
        const QString out = QDir(dir).filePath(QStringLiteral("export.xlsx"));
        resetPeak();
        const double before = peakMB();
        QElapsedTimer t;
        t.start();
        qint64 cpuMark = processCpuMs();
        exportRows(listing.rows(), exportHeaders(gridCaptions()), out, [] { return false; });
        std::printf("export of %d rows: %lld ms (CPU %lld ms), peak resident %.1f MB (%.1f MB "
                    "before, rows held in memory), file %.1f MB\n",
                    listing.size(), static_cast<long long>(t.elapsed()),
                    static_cast<long long>(processCpuMs() - cpuMark), peakMB(), before,
                    double(QFileInfo(out).size()) / (1024.0 * 1024.0));
        listing.clear();

        // 2. The records page's export: how long the GUI thread goes without processing events.
        {
            StationContext ctx{prompter, clock, paths, {}};
            RecordsPage page(ctx, records.connection());
            Files files;
            files.target = QDir(dir).filePath(QStringLiteral("page-export.xlsx"));
            QFile::remove(files.target);
            page.setFileChooser(&files);
            page.resize(1200, 740);
            page.show();
            page.ShowAllRecords();
            // The first paint of the page and its listing is not part of the export.
            QElapsedTimer settle;
            settle.start();
            while (settle.elapsed() < 500)
                QApplication::processEvents(QEventLoop::AllEvents, 50);

            QEventLoop loop;
            QObject::connect(&page, &RecordsPage::exportFinished, &loop, &QEventLoop::quit);
            // A fine timer that fires late when the event loop is held up. Each gap is also
            // measured in the GUI thread's own CPU time: a long gap with little CPU is the thread
            // waiting for a core on a loaded machine, not work on the GUI thread.
            constexpr qint64 kTickMs = 5;
            QElapsedTimer gap, total;
            qint64 longest = 0, longestCpu = 0, cpuAtTick = threadCpuMs();
            const qint64 cpuAtStart = cpuAtTick;
            QTimer tick;
            tick.setTimerType(Qt::PreciseTimer);
            tick.setInterval(kTickMs);
            std::vector<std::array<qint64, 3>> stalls; // when, how long, GUI CPU in it
            QObject::connect(&tick, &QTimer::timeout, [&] {
                const qint64 g = gap.restart() - kTickMs;
                const qint64 cpu = threadCpuMs();
                const qint64 used = cpu - cpuAtTick;
                cpuAtTick = cpu;
                longest = std::max(longest, g);
                longestCpu = std::max(longestCpu, used);
                if (g > 50)
                    stalls.push_back({total.elapsed() - g, g, used});
            });
            total.start();
            gap.start();
            page.RzBitBtn_Hist_ExportExcelClick(); // the click itself counts as a stretch
            const qint64 click = gap.elapsed();
            tick.start();
            loop.exec();
            std::printf("records page export: %lld ms in all (GUI thread CPU %lld ms); the click "
                        "handler took %lld ms; longest stretch without event processing %lld ms; "
                        "most GUI-thread CPU between two passes %lld ms\n",
                        static_cast<long long>(total.elapsed()),
                        static_cast<long long>(threadCpuMs() - cpuAtStart),
                        static_cast<long long>(click),
                        static_cast<long long>(std::max(longest, click)),
                        static_cast<long long>(longestCpu));
            for (const auto& [when, length, cpu] : stalls)
                std::printf("  stall of %lld ms at %lld ms, GUI thread CPU in it %lld ms\n",
                            static_cast<long long>(length), static_cast<long long>(when),
                            static_cast<long long>(cpu));
        }
    }

    // 3. The import of a roster of as many rows, into a fresh records file.
    const QString rosterFile = QDir(dir).filePath(QStringLiteral("roster.xlsx"));
    {
        ResultWorkbook roster(rosterFile, {QStringLiteral("姓名"), QStringLiteral("身份证"),
                                           QStringLiteral("电话"), QStringLiteral("核验开启"),
                                           QStringLiteral("核验截止"), QStringLiteral("备注")});
        for (int i = 0; i < rows; ++i)
            roster.addRow({QStringLiteral("张三%1").arg(i),
                           fixture::citizenId(i, QDate(1980, 1, 1).addDays(i % 9000)),
                           QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')),
                           QStringLiteral("2026-03-05 08:00:00"), QStringLiteral("2026/3/5 18:00"),
                           QStringLiteral("第%1考场").arg(i % 40)});
        roster.finish();
    }
    const QString importDir = QDir(dir).filePath(QStringLiteral("import"));
    QDir(importDir).removeRecursively();
    QDir().mkpath(importDir);
    RecordsDatabase target(prompter, clock, {importDir, QStringLiteral("quorvant"), importDir},
                           DatabaseKey::builtIn(), QStringLiteral("BENCH"));
    if (!target.OpenRecordsDatabase())
        qFatal("import target cannot be opened");
    resetPeak();
    const double importBefore = peakMB();
    QElapsedTimer t;
    t.start();
    qint64 cpuMark = processCpuMs();
    const RosterImport roster = RosterImport::read(rosterFile);
    const qint64 read = t.elapsed();
    const double afterRead = peakMB();
    int faults = 0;
    roster.check([&](int, const QString&) { ++faults; }, [](int, const QString&) { return true; });
    const qint64 checked = t.elapsed();
    roster.write(target.connection(), false);
    std::printf("import of %d rows: %lld ms (CPU %lld ms; read %lld ms, check %lld ms, write "
                "%lld ms), %d faulty, peak resident %.1f MB (%.1f MB before, %.1f MB once read)\n",
                roster.rowCount(), static_cast<long long>(t.elapsed()),
                static_cast<long long>(processCpuMs() - cpuMark), static_cast<long long>(read),
                static_cast<long long>(checked - read),
                static_cast<long long>(t.elapsed() - checked), faults, peakMB(), importBefore,
                afterRead);

    // 4. The records page's import of the same roster into another fresh file: the longest
    // stretch without event processing while the task reads and checks, and the write pass,
    // which runs on the GUI thread after the boxes.
    {
        const QString pageDir = QDir(dir).filePath(QStringLiteral("page-import"));
        QDir(pageDir).removeRecursively();
        QDir().mkpath(pageDir);
        const StationPaths pagePaths{pageDir, QStringLiteral("quorvant"), pageDir};
        RecordsDatabase pageRecords(prompter, clock, pagePaths, DatabaseKey::builtIn(),
                                    QStringLiteral("BENCH"));
        if (!pageRecords.OpenRecordsDatabase())
            qFatal("page import target cannot be opened");
        StationContext ctx{prompter, clock, pagePaths, {}};
        RecordsPage page(ctx, pageRecords.connection());
        class OpenFiles final : public FileChooser {
        public:
            QString source;
            QString saveFileName(const QString&, const QString&, const QString&,
                                 const QString&) override {
                return {};
            }
            QString openFileName(const QString&, const QString&, const QString&) override {
                return source;
            }
        } files;
        files.source = rosterFile;
        page.setFileChooser(&files);
        page.resize(1200, 740);
        page.show();
        page.ShowAllRecords();
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 500)
            QApplication::processEvents(QEventLoop::AllEvents, 50);

        QEventLoop loop;
        QObject::connect(&page, &RecordsPage::importFinished, &loop, &QEventLoop::quit);
        constexpr qint64 kTickMs = 5;
        QElapsedTimer gap, total;
        qint64 longestWhileReading = 0, readMs = -1;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(kTickMs);
        int counts = 0;
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 g = gap.restart() - kTickMs;
            if (page.importRunning()) {
                longestWhileReading = std::max(longestWhileReading, g);
                if (page.statisticsLabel()->text().startsWith(QStringLiteral("计数 ")))
                    ++counts;
            } else if (readMs < 0) {
                readMs = total.elapsed();
            }
        });
        resetPeak();
        const double pageBefore = peakMB();
        total.start();
        gap.start();
        page.RzBitBtn_ImportExcelClick();
        const qint64 click = gap.elapsed();
        tick.start();
        loop.exec();
        std::printf("records page import of %d rows: %lld ms in all; the click handler took %lld "
                    "ms; longest stretch without event processing while the task read and "
                    "checked %lld ms (%d ticks showed \"计数 n\"); then the boxes and the "
                    "write pass on the GUI thread; peak resident %.1f MB (%.1f MB before)\n",
                    roster.rowCount(), static_cast<long long>(total.elapsed()),
                    static_cast<long long>(click),
                    static_cast<long long>(std::max(longestWhileReading, click)), counts, peakMB(),
                    pageBefore);
    }
    return 0;
}
