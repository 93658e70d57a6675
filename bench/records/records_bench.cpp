// Roster lookup, fill-in recording and counter refresh against a roster of 100,000 persons.
// The file is made in the current folder, so run it where the station keeps its data.
#include "core/clock.h"
#include "records/recorder.h"
#include "records/records_database.h"

#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

constexpr int kRoster = 100000;

class SilentPrompter final : public qv::Prompter {
protected:
    // Every prompt is answered with its default button, so no benchmark waits for input.
    qv::PromptButton present(const qv::PromptRequest& r) override { return r.defaultButton; }
};

QString personName(int i) {
    return QStringLiteral("姓名%1").arg(i);
}
QString personId(int i) {
    // The ID is a fixed ten-digit prefix plus the index padded to eight digits. For example, 42
    // gives "110105199000000042", so every person's ID is distinct.
    return QStringLiteral("1101051990%1").arg(i, 8, 10, QLatin1Char('0'));
}

// One roster file for all benchmarks: every third person outside the window, a fifth verified.
struct Roster {
    // The directory name is a QTemporaryDir template inside the current folder. The directory is
    // removed when the Roster is destroyed.
    Roster()
        : dir(QDir::current().filePath(QStringLiteral("records-bench-XXXXXX"))),
          clock(QDateTime(QDate(2026, 3, 5), QTime(10, 0))),
          records(prompter, clock, {dir.path(), QStringLiteral("quorvant"), dir.path()},
                  qv::DatabaseKey::builtIn(), QStringLiteral("BENCH")) {
        // Every benchmark needs the database, so a failed open ends the process instead of
        // measuring nothing.
        if (!records.OpenRecordsDatabase())
            std::abort();
        qv::Database& db = records.connection();
        // All 100,000 appends run in one transaction, which is committed only after the loop.
        qv::Transaction t(db);
        const QDateTime now = clock.now();
        for (int i = 0; i < kRoster; ++i) {
            // Persons 2, 5, 8 and so on get a window that opens an hour after the clock's time.
            // Everyone else's window runs from an hour before to an hour after it.
            const bool closed = i % 3 == 2;
            qv::Fields f{{QStringLiteral("name"), personName(i)},
                         {QStringLiteral("idsn"), personId(i)},
                         {QStringLiteral("mobile"), QStringLiteral("13800000000")},
                         {QStringLiteral("remark"), QStringLiteral("一班")},
                         {QStringLiteral("signstart"), now.addSecs(closed ? 3600 : -3600)},
                         {QStringLiteral("signstop"), now.addSecs(closed ? 7200 : 3600)}};
            // Persons 0, 5, 10 and so on already carry a PASS signed ten minutes before the
            // clock's time.
            if (i % 5 == 0) {
                f.push_back({QStringLiteral("signtime"), now.addSecs(-600)});
                f.push_back({QStringLiteral("signres"), QStringLiteral("PASS")});
            }
            db.append(QStringLiteral("students"), f);
        }
        t.commit();
    }

    QTemporaryDir dir;
    SilentPrompter prompter;
    qv::ManualClock clock;
    qv::RecordsDatabase records;
};

// A function-local static builds the roster once, on first use, and the same roster is shared by
// every benchmark in the run.
Roster& roster() {
    static Roster r;
    return r;
}

struct Recording {
    // settings is declared before recorder, so it already exists when recorder is constructed with
    // it. Mode, though, is set only afterwards, in the body.
    Recording() : recorder(roster().records.connection(), roster().clock, settings) {
        settings.Mode = 1;
        state.CurrentCard.Gender = QStringLiteral("男");
        state.CurrentCard.Folk = QStringLiteral("汉");
        state.CurrentCard.Birth = QStringLiteral("1990年01月01日");
        state.CurrentCard.Addr = QStringLiteral("北京市东城区某街道某号");
        state.CurrentCard.Agency = QStringLiteral("北京市公安局东城分局");
        state.CurrentCard.Valid = QStringLiteral("2010.01.01-2030.01.01");
        state.CurrentCard.RZres = 1;
        state.CurrentCard.RZscore = 0.91f;
        state.CardPhotoStream = QByteArray(38454, 'c'); // 102 x 126, 24 bits
        state.FacePhotoStream = QByteArray(64854, 'f'); // 144 x 150, 24 bits
    }
    void pick(int i) {
        state.CurrentCard.Name = personName(i);
        state.CurrentCard.ID = personId(i);
    }

    // Each call builds a fresh outcome from the current card and both photo streams.
    qv::VerificationOutcome outcome() const {
        return {state.CurrentCard, state.CardPhotoStream, state.FacePhotoStream};
    }

    qv::StationSettings settings;
    struct {
        qv::TIdCardRec CurrentCard;
        QByteArray CardPhotoStream, FacePhotoStream;
    } state;
    qv::VerificationRecorder recorder;
};

void BM_CheckRoster(benchmark::State& s) {
    Recording st;
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> any(0, kRoster - 1);
    for (auto _ : s) {
        st.pick(any(rng));
        benchmark::DoNotOptimize(st.recorder.CheckRoster(st.state.CurrentCard));
    }
}
BENCHMARK(BM_CheckRoster)->Unit(benchmark::kMillisecond);

void BM_RecordResultFillIn(benchmark::State& s) {
    Recording st;
    std::mt19937 rng(2);
    // Draws 0..33332. Multiplied by 3 this gives 0..99996, and every such index has i % 3 == 0, so
    // it falls inside the window.
    std::uniform_int_distribution<int> any(0, kRoster / 3 - 1);
    for (auto _ : s) {
        st.pick(any(rng) * 3); // a person inside the window
        // A failed recording marks the run as an error, so failures are not timed as if they were
        // successes.
        if (!st.recorder.RecordResult(st.outcome()))
            s.SkipWithError("not recorded");
    }
}
BENCHMARK(BM_RecordResultFillIn)->Unit(benchmark::kMillisecond);

void BM_RefreshCounters(benchmark::State& s) {
    Recording st;
    for (auto _ : s)
        st.recorder.RefreshCounters();
    // The total after the last refresh is reported next to the timings.
    s.counters["total"] = double(st.recorder.TotalCount);
}
BENCHMARK(BM_RefreshCounters)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
