// Listing, sorting and moving through a large records file with photos. The file is made once in
// $BROWSER_BENCH_DIR (default /tmp/qv-browser-bench) and reused; rows: $BROWSER_BENCH_ROWS.
#include "app/records_page.h"
#include "fixture_rows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableView>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace qv;

struct Env {
    fixture::QuietPrompter prompter;
    SystemClock clock;
    StationPaths paths;
    std::unique_ptr<RecordsDatabase> records;
    std::unique_ptr<StationContext> ctx;
    std::unique_ptr<RecordsPage> page;
    int rows = 0;
};

// Current resident set, from /proc.
double residentMB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::unique_ptr<Env> theEnv; // freed before the application object

Env& env() {
    static Env* e = [] {
        theEnv = std::make_unique<Env>();
        Env* x = theEnv.get();
        x->rows = qEnvironmentVariableIsSet("BROWSER_BENCH_ROWS")
                      ? qEnvironmentVariableIntValue("BROWSER_BENCH_ROWS")
                      : 100000;
        const QString dir =
            qEnvironmentVariable("BROWSER_BENCH_DIR", QStringLiteral("/tmp/qv-browser-bench")) +
            QStringLiteral("-%1").arg(x->rows);
        QDir().mkpath(dir);
        x->paths = {dir, QStringLiteral("quorvant"), dir};
        const bool fresh = !QFileInfo::exists(QDir(dir).filePath(QStringLiteral("ficdata.dat")));
        x->records = std::make_unique<RecordsDatabase>(
            x->prompter, x->clock, x->paths, DatabaseKey::builtIn(), QStringLiteral("BENCH"));
        if (!x->records->OpenRecordsDatabase())
            qFatal("records file cannot be opened");
        if (fresh)
            fixture::fillStudents(x->records->connection(), x->rows,
                                  QDateTime(QDate(2026, 3, 5), QTime(17, 0)), {80, 100});
        // The first listing of a file builds the listing index and reads it from disk; it is
        // timed here and kept out of the figures below.
        const double before = residentMB();
        QElapsedTimer first;
        first.start();
        {
            RecordsBrowser b(x->records->connection(), x->prompter);
            b.ShowAllRecords();
            std::fprintf(stderr,
                         "first listing after opening: %lld ms; resident %.1f MB before, "
                         "%.1f MB holding the listing\n",
                         static_cast<long long>(first.elapsed()), before, residentMB());
        }
        x->ctx =
            std::make_unique<StationContext>(StationContext{x->prompter, x->clock, x->paths, {}});
        x->page = std::make_unique<RecordsPage>(*x->ctx, x->records->connection());
        x->page->resize(1200, 740);
        return x;
    }();
    return *e;
}

void memory(benchmark::State& state) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_MB"] = double(u.ru_maxrss) / 1024.0;
}

void BM_BrowserShowAll(benchmark::State& state) {
    Env& e = env();
    RecordsBrowser b(e.records->connection(), e.prompter);
    for (auto _ : state)
        b.ShowAllRecords();
    state.counters["rows"] = b.listing().size();
    memory(state);
}

void BM_BrowserPeriodVerified(benchmark::State& state) {
    Env& e = env();
    RecordsBrowser b(e.records->connection(), e.prompter);
    for (auto _ : state)
        b.listPeriod(Scope::Verified, QDateTime(QDate(2025, 1, 1), QTime(0, 0)),
                     QDateTime(QDate(2027, 1, 1), QTime(0, 0)));
    state.counters["rows"] = b.listing().size();
    memory(state);
}

void BM_BrowserPeriodUnverified(benchmark::State& state) {
    Env& e = env();
    RecordsBrowser b(e.records->connection(), e.prompter);
    for (auto _ : state)
        b.listPeriod(Scope::Unverified, QDateTime(QDate(2025, 1, 1), QTime(0, 0)),
                     QDateTime(QDate(2027, 1, 1), QTime(0, 0)));
    state.counters["rows"] = b.listing().size();
    memory(state);
}

// The whole table is searched after the full listing.
void BM_BrowserIdSearch(benchmark::State& state) {
    Env& e = env();
    RecordsBrowser b(e.records->connection(), e.prompter);
    b.ShowAllRecords();
    const QString id = b.listing().at(b.listing().size() / 2).idsn;
    for (auto _ : state)
        b.searchId(id, {}, {});
    state.counters["rows"] = b.listing().size();
    memory(state);
}

void BM_BrowserSort(benchmark::State& state) {
    Env& e = env();
    RecordsBrowser b(e.records->connection(), e.prompter);
    b.ShowAllRecords();
    for (auto _ : state)
        b.clickTitle(int(state.range(0))); // ascending and descending in turn
    memory(state);
}

// The page: listing, model, last row current with its detail and photos.
void BM_PageShowAll(benchmark::State& state) {
    Env& e = env();
    for (auto _ : state) {
        e.page->ShowAllRecords();
        QCoreApplication::processEvents();
    }
    state.counters["rows"] = e.page->grid()->model()->rowCount();
    memory(state);
}

void BM_PageSortByTitle(benchmark::State& state) {
    Env& e = env();
    e.page->ShowAllRecords();
    QHeaderView* titles = e.page->grid()->horizontalHeader();
    for (auto _ : state) {
        emit titles->sectionClicked(int(state.range(0)));
        QCoreApplication::processEvents();
    }
    memory(state);
}

// One step down the grid: detail text and both photos of the new current row.
void BM_PageMoveOneRow(benchmark::State& state) {
    Env& e = env();
    e.page->ShowAllRecords();
    QTableView* grid = e.page->grid();
    int row = 0;
    for (auto _ : state) {
        grid->setCurrentIndex(grid->model()->index(row, 0));
        row = (row + 97) % grid->model()->rowCount();
    }
    memory(state);
}

BENCHMARK(BM_BrowserShowAll)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowserPeriodVerified)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowserPeriodUnverified)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowserIdSearch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BrowserSort)
    ->Arg(ColName)
    ->Arg(ColIdsn)
    ->Arg(ColSignTime)
    ->Arg(ColSignRes)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);
BENCHMARK(BM_PageShowAll)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PageSortByTitle)->Arg(ColName)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_PageMoveOneRow)->Unit(benchmark::kMillisecond)->Iterations(300);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    env();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theEnv.reset();
    return 0;
}
