// The roster import in a process of its own size, as quorvant-records runs it (no windows):
// the hostile workbook (200 KB inflating to 200 MB of empty cells) refused, and a roster of
// $IMPORT_BENCH_ROWS rows (default 100,000) read, checked and written into a fresh records file.
// Time, CPU time and peak resident memory of each; files in $IMPORT_BENCH_DIR
// (default /tmp/qv-import-bench), made once and reused.
#include "exchange/result_export.h"
#include "exchange/roster_import.h"
#include "exchange/xlsx_writer.h"
#include "hostile_workbook.h"
#include "records/database.h"
#include "records/records_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <ctime>

namespace {

using namespace qv;

double statusMB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}
void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}
qint64 processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class QuietPrompter final : public Prompter {
protected:
    PromptButton present(const PromptRequest& request) override { return request.defaultButton; }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rows = qEnvironmentVariableIsSet("IMPORT_BENCH_ROWS")
                         ? qEnvironmentVariableIntValue("IMPORT_BENCH_ROWS")
                         : 100000;
    const QString dir =
        qEnvironmentVariable("IMPORT_BENCH_DIR", QStringLiteral("/tmp/qv-import-bench"));
    QDir().mkpath(dir);
    const QString hostile = QDir(dir).filePath(QStringLiteral("hostile.xlsx"));
    const QString roster = QDir(dir).filePath(QStringLiteral("roster-%1.xlsx").arg(rows));
    if (!QFileInfo::exists(hostile) && !bench::writeHostileWorkbook(hostile))
        qFatal("hostile workbook cannot be written");
    if (!QFileInfo::exists(roster)) {
        ResultWorkbook w(roster, {QStringLiteral("姓名"), QStringLiteral("身份证"),
                                  QStringLiteral("电话"), QStringLiteral("核验开启"),
                                  QStringLiteral("核验截止"), QStringLiteral("备注")});
        for (int i = 0; i < rows; ++i)
            w.addRow({QStringLiteral("张三%1").arg(i), QStringLiteral("110105194912310021"),
                      QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')),
                      QStringLiteral("2026-03-05 08:00:00"), QStringLiteral("2026/3/5 18:00"),
                      QStringLiteral("第%1考场").arg(i % 40)});
        w.finish();
    }

    // 1. The hostile workbook.
    resetPeak();
    double before = statusMB("VmRSS:");
    QElapsedTimer t;
    t.start();
    qint64 cpu = processCpuMs();
    QString outcome;
    try {
        outcome = QStringLiteral("read, %1 rows").arg(RosterImport::read(hostile).rowCount());
    } catch (const ExchangeError& e) {
        outcome = e.text();
    }
    std::printf("hostile workbook of %.0f KB: %lld ms (CPU %lld ms), peak resident %.1f MB "
                "(%.1f MB before): %s\n",
                double(QFileInfo(hostile).size()) / 1024.0, static_cast<long long>(t.elapsed()),
                static_cast<long long>(processCpuMs() - cpu), statusMB("VmHWM:"), before,
                outcome.toUtf8().constData());

    // 2. The roster, into a fresh records file.
    const QString work = QDir(dir).filePath(QStringLiteral("records"));
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    QuietPrompter prompter;
    SystemClock clock;
    RecordsDatabase records(prompter, clock, {work, QStringLiteral("quorvant"), work},
                            DatabaseKey::builtIn(), QStringLiteral("BENCH"));
    if (!records.OpenRecordsDatabase())
        qFatal("records file cannot be opened");
    resetPeak();
    before = statusMB("VmRSS:");
    t.restart();
    cpu = processCpuMs();
    const RosterImport import = RosterImport::read(roster);
    const qint64 read = t.elapsed();
    const double afterRead = statusMB("VmHWM:");
    const auto findings = import.survey();
    const qint64 checked = t.elapsed();
    import.write(records.connection(), false);
    std::printf("import of %d rows: %lld ms (CPU %lld ms; read %lld ms, check %lld ms, write %lld "
                "ms), %zu findings, peak resident %.1f MB (%.1f MB before, %.1f MB once read)\n",
                import.rowCount(), static_cast<long long>(t.elapsed()),
                static_cast<long long>(processCpuMs() - cpu), static_cast<long long>(read),
                static_cast<long long>(checked - read),
                static_cast<long long>(t.elapsed() - checked), findings.size(), statusMB("VmHWM:"),
                before, afterRead);
    return 0;
}
