// The engine component update with the real parts: the station's start-up and its component
// update against the reference service on a free port, the real download window worked by its
// object names, archives made by quorvant-make-update, the simulated reader and a video camera.
#include "app/download_window.h"
#include "core/device_files.h"
#include "records/database.h"
#include "records/records_database.h"
#include "station/face_engine.h"
#include "updates/engine_files.h"

#include "../online/reference_service.h"
#include "support/null_display.h"
#include "support/station_fixture.h"
#include "support/update_signing.h"
#include "support/zip_builder.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <optional>

namespace qv::test {
namespace {

const QString kBin = QStringLiteral(QV_BIN_DIR);

class Silence final : public VoicePlayer {
public:
    void play(VoiceClip) override {}
};

// The operator at the download window: presses 确认更新 as soon as it can be pressed.
class Operator {
public:
    Operator() {
        poll_.setInterval(20);
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->objectName() != "TForm2" || !w->isVisible())
                    continue;
                sawWindow = true;
                auto* apply = w->findChild<QPushButton*>("BitBtn_apply");
                if (apply && apply->isEnabled() && apply->text() == "确认更新") {
                    ++pressed;
                    apply->click();
                }
            }
        });
        poll_.start();
    }
    bool sawWindow = false;
    int pressed = 0;

private:
    QTimer poll_;
};

struct Lib {
    QString name, version;
    QByteArray hash;
    bool operator==(const Lib&) const = default;
};

class UpdateE2E : public ::testing::Test {
protected:
    std::optional<StationRig> rig;
    std::optional<ReferenceService> service;
    NullDisplay screen{{820, 754}};
    Silence voice;
    WidgetDownloadWindows windows{nullptr};
    QTemporaryDir made;

    void SetUp() override {
        for (const char* f : {"libsdtapi.so", "libquorvant.so", "reader-sim", "demo/ke-lin.avi",
                              "quorvant-make-update"})
            if (!QFile::exists(kBin + "/" + f))
                GTEST_SKIP() << "not built: " << f;
        rig.emplace();
        qputenv("SDTAPI_SIM_DIR", rig->work.filePath("sim").toUtf8());
        QProcess sim;
        sim.start(kBin + "/reader-sim", {"plug"});
        ASSERT_TRUE(sim.waitForFinished(10000));
        service.emplace(QJsonObject{{"dll_url", "placeholder"}});
        rig->beforeStart = [this](ComposedStation& s) {
            s.setDownloadWindows(&windows);
            s.setEngineCheckProgram(kBin + "/quorvant-engine-check");
        };
    }

    // The engine's own files as the maker's tool packs them, published by the service.
    void publishEngineSet(const QString& version) {
        QStringList args{"component",
                         "--version",
                         version,
                         "--key",
                         QV_SOURCE_DIR "/service/demo/demo-update-key.pem",
                         "--out",
                         made.path()};
        for (const char* f : kEngineFiles)
            args << kBin + "/" + f;
        QProcess tool;
        tool.start(kBin + "/quorvant-make-update", args);
        ASSERT_TRUE(tool.waitForFinished(60000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
        for (const char* name : {"dllskd.zip", "dllskd.zip.sig"}) {
            QFile f(made.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            service->writeFile(name, f.readAll());
        }
        offer("dllskd.zip");
    }
    void publish(const QByteArray& zip, const QByteArray& signature) {
        service->writeFile("bad.zip", zip);
        service->writeFile("bad.zip.sig", signature);
        offer("bad.zip");
    }
    void offer(const QString& file) {
        service->writeConfig({{"dll_url", service->baseUrl() + "/files/" + file}});
    }

    Station& start() {
        return rig->start(screen, voice, kBin + "/demo/ke-lin.avi", {},
                          "[SERVICE]\nURL=" + service->baseUrl().toUtf8() +
                              "\nUPDATE_PUBKEY=" + SigningKey::demo().publicKey() + "\n");
    }

    std::vector<Lib> libs() {
        std::vector<Lib> out;
        Query q(rig->composed->records().connection(),
                "select FileName, Version from libs where FileType='rzsdk' order by ID");
        while (q.next()) {
            QFile f(rig->work.filePath(q.text("FileName")));
            f.open(QIODevice::ReadOnly);
            out.push_back({q.text("FileName"), q.text("Version"),
                           QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256)});
        }
        return out;
    }
};

TEST_F(UpdateE2E, MissingEngineFilesAreFetchedAtStartUpAndTheEngineLoads) {
    for (const char* f : kEngineFiles)
        ASSERT_TRUE(QFile::remove(rig->work.filePath(f)));
    publishEngineSet("V2.1\n");
    Operator hand;
    Station& station = start();
    EXPECT_TRUE(hand.sawWindow);
    EXPECT_EQ(hand.pressed, 1);
    EXPECT_FALSE(rig->prompter.texts().contains("身份证核验组件自动更新失败！请确保网络连接正常！"))
        << rig->prompter.texts().join('|').toStdString();
    const DeviceState& st = station.devices();
    EXPECT_TRUE(st.EngineFilesReady);
    EXPECT_TRUE(st.EngineLoaded);
    EXPECT_TRUE(st.EngineReady) << rig->prompter.texts().join('|').toStdString();
    const auto rows = libs();
    ASSERT_EQ(rows.size(), 3u);
    for (const Lib& l : rows) {
        EXPECT_EQ(l.version, "V2.1\n");
        QFile original(kBin + "/" + l.name);
        ASSERT_TRUE(original.open(QIODevice::ReadOnly));
        EXPECT_EQ(l.hash, QCryptographicHash::hash(original.readAll(), QCryptographicHash::Sha256))
            << l.name.toStdString();
    }
    EXPECT_FALSE(QFile::exists(rig->work.filePath("dllskd.zip")));
    // The same version again: asked, and installed on Yes.
    rig->prompter.answerNext(PromptButton::Yes);
    EXPECT_EQ(rig->composed->updateEngineComponent(true), 0);
    EXPECT_TRUE(rig->prompter.texts().contains("当前已是最新组件！确定更新组件吗？ "));
    EXPECT_TRUE(rig->prompter.texts().contains("组件已更新，重启后生效！"));
    // The manual update releases the engine until the next start.
    EXPECT_FALSE(st.EngineReady);
}

TEST_F(UpdateE2E, ForeignTamperedAndEscapingArchivesLeaveTheEngineAlone) {
    Operator hand;
    Station& station = start();
    const DeviceState& st = station.devices();
    ASSERT_TRUE(st.EngineReady) << rig->prompter.texts().join('|').toStdString();
    const auto before = libs();
    ASSERT_EQ(before.size(), 3u);

    const QByteArray lib = "not really a library";
    const QByteArray good = makeZip({{"libquorvant_detect.so", lib}});
    QByteArray tampered = good;
    tampered[tampered.indexOf(lib)] = 'N';
    const QByteArray slip =
        makeZip({{"libquorvant_detect.so", lib}, {"../../escaped.so", "outside"}});
    const SigningKey demo = SigningKey::demo();
    struct Case {
        const char* name;
        QByteArray zip, signature;
    };
    auto manifest = [](const SigningKey& key, const QByteArray& zip) {
        return key.manifest(zip, "component", "V2.5");
    };
    const Case cases[] = {
        {"signed with another key", good, manifest(SigningKey::stranger(), good)},
        {"changed after signing", tampered, manifest(demo, good)},
        {"an entry leaving the working folder", slip, manifest(demo, slip)},
        {"signed as the application", good, demo.manifest(good, "app", "V2.5")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig->prompter.clear();
        publish(c.zip, c.signature);
        EXPECT_EQ(rig->composed->updateEngineComponent(true), 1);
        EXPECT_EQ(rig->prompter.texts(), QStringList{"下载的更新文件异常！更新失败！"});
        EXPECT_EQ(libs(), before);
        EXPECT_TRUE(st.EngineLoaded);
        EXPECT_TRUE(st.EngineReady);
        EXPECT_EQ(CheckEngineFiles(rig->composed->records().connection(), rig->work.path()), 0);
        EXPECT_FALSE(QFile::exists(QDir(rig->work.path()).absoluteFilePath("../../escaped.so")));
    }
    EXPECT_EQ(hand.pressed, 0);

    // Signed and newer, but the libraries do not load: tried, refused, the engine runs on.
    const QByteArray empty = makeZip({{"libquorvant_detect.so", ""},
                                      {"libquorvant_landmark.so", ""},
                                      {"libquorvant_feature.so", ""},
                                      {"version.txt", "V2.5"}});
    rig->prompter.clear();
    publish(empty, manifest(demo, empty));
    EXPECT_EQ(rig->composed->updateEngineComponent(true), 0);
    ASSERT_EQ(rig->prompter.texts().size(), 1);
    EXPECT_TRUE(rig->prompter.texts()[0].startsWith("新组件无法加载，原组件未改变！"))
        << rig->prompter.texts()[0].toStdString();
    EXPECT_EQ(hand.pressed, 1);
    EXPECT_EQ(libs(), before);
    EXPECT_TRUE(st.EngineReady);

    // Nothing to fetch, twice in one run: the operator is told each time.
    offer("nothing.zip");
    for (int i = 0; i < 2; ++i) {
        rig->prompter.clear();
        EXPECT_EQ(rig->composed->updateEngineComponent(true), 1);
        EXPECT_EQ(rig->prompter.texts(), QStringList{"更新文件不存在！更新失败！"});
    }
    EXPECT_TRUE(st.EngineReady);
}

TEST_F(UpdateE2E, AFailedAutomaticUpdateIsReportedAndStartUpGoesOn) {
    for (const char* f : kEngineFiles)
        ASSERT_TRUE(QFile::remove(rig->work.filePath(f)));
    offer("nothing.zip");
    Station& station = start();
    const QStringList boxes = rig->prompter.texts();
    // Two attempts, each with the download's box and the start-up's.
    EXPECT_EQ(boxes.count("更新文件不存在！更新失败！"), 2) << boxes.join('|').toStdString();
    EXPECT_EQ(boxes.count("身份证核验组件自动更新失败！请确保网络连接正常！"), 2);
    EXPECT_FALSE(station.devices().EngineFilesReady);
    EXPECT_FALSE(station.devices().EngineLoaded);
    EXPECT_FALSE(station.endRequested());
}

TEST_F(UpdateE2E, WithoutAReaderNothingIsFetched) {
    QProcess sim;
    sim.start(kBin + "/reader-sim", {"unplug"});
    ASSERT_TRUE(sim.waitForFinished(10000));
    for (const char* f : kEngineFiles)
        ASSERT_TRUE(QFile::remove(rig->work.filePath(f)));
    publishEngineSet("V2.1");
    Operator hand;
    Station& station = start();
    EXPECT_FALSE(station.devices().ReaderConnected);
    EXPECT_FALSE(hand.sawWindow);
    EXPECT_FALSE(station.devices().EngineFilesReady);
    EXPECT_FALSE(station.devices().EngineLoaded);
    for (const QJsonObject& r : service->requests())
        EXPECT_FALSE(r["path"].toString().startsWith("/files/")) << "fetched without a reader";
}

} // namespace
} // namespace qv::test
