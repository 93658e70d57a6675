// The points of start-up and shutdown where the station calls its surroundings, among its own
// steps: the service query needs the comparison counter read, the engine files are checked with
// the camera known, and the counter is stored before the hall server's link goes.
#include "records/database_key.h"
#include "records/records_database.h"
#include "station/camera.h"
#include "station/station.h"
#include "support/null_display.h"
#include "support/scripted_prompter.h"
#include "support/state_test_access.h"

#include "core/clock.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace qv;

namespace {

class Steps final : public test::NullDisplay,
                    public StartUpHook,
                    public CounterStore,
                    public EngineProvisioner,
                    public ResultOutlet {
public:
    QStringList steps;
    int64_t stored = -1;
    const Station* station = nullptr;

    void showCounters(const QString&) override { steps << "counters"; }
    void showRecordingMode(int32_t) override { steps << "mode"; }
    void showAllRecords() override { steps << "listing"; }

    void beforeRecords() override { steps << "hook: before records"; }
    void afterCounters() override {
        // The service query sends the counter: it must be read by now.
        steps << QStringLiteral("hook: after counters (count %1)")
                     .arg(station->serviceData().ComparisonCount);
    }
    void beforeDevicesEnd() override { steps << "hook: before devices end"; }
    int64_t readCount() override {
        steps << "counter read";
        return 41;
    }
    void writeCount(int64_t count) override {
        steps << "counter written";
        stored = count;
    }
    void recoverInstall() override { steps << "engine files: recover"; }
    bool filesComplete() override {
        steps << "engine files: check";
        return false;
    }
    bool fetchFiles() override {
        steps << "engine files: fetch";
        return false;
    }
    void resultRecorded() override { steps << "result"; }
};

class StillCamera final : public FrameSource {
public:
    explicit StillCamera(QStringList& steps) : steps_(steps) {}
    bool open() override {
        steps_ << "camera open";
        return true;
    }
    bool read(cv::Mat&) override { return false; }
    void release() override { steps_ << "camera released"; }

private:
    QStringList& steps_;
};

class Quiet final : public VoicePlayer {
public:
    void play(VoiceClip) override {}
};

} // namespace

TEST(StationLinks, CalledInTheStationsOrder) {
    QTemporaryDir program, work;
    test::ScriptedPrompter prompter;
    SystemClock clock;
    StationContext ctx{
        prompter, clock, {program.path(), QStringLiteral("quorvant"), work.path()}, {}};
    Steps s;
    Quiet voice;
    {
        SettingsStore settingsStore(ctx.paths.settingsFile(), prompter);
        RecordsDatabase records(prompter, clock, ctx.paths, DatabaseKey::resolve(ctx.paths), {});
        Station station(ctx, s, records, settingsStore);
        s.station = &station;
        station.setFrameSourceFactory(
            [&s](const QString&) { return std::make_unique<StillCamera>(s.steps); });
        station.setLinks({&s, &s, &s, &s});
        station.startUp(voice);
        ASSERT_FALSE(station.endRequested()) << prompter.texts().join('|').toStdString();
        EXPECT_EQ(station.serviceData().ComparisonCount, 41);
        StateTestAccess::serviceData(station).ComparisonCount = 42;
        s.steps << "-- running";
        station.shutDown();
        EXPECT_FALSE(station.devices().EngineFilesReady);
    }
    // No reader in this program folder: the missing engine files are not fetched.
    const QStringList expected{"hook: before records",
                               "mode",
                               "counters",
                               "listing",
                               "counter read",
                               "hook: after counters (count 41)",
                               "camera open",
                               "engine files: recover",
                               "engine files: check",
                               "-- running",
                               "counter written",
                               "hook: before devices end",
                               "camera released"};
    EXPECT_EQ(s.steps, expected);
    EXPECT_EQ(s.stored, 42);
}
