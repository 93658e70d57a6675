// The engine component update without windows: the offer, the failure table, and the
// installation, which must leave the previous engine set untouched unless the new one is signed,
// readable and in place.
#include "core/http_transport.h"
#include "online/service_settings.h"
#include "online/service_state.h"
#include "records/database.h"
#include "updates/engine_component.h"
#include "updates/engine_files.h"

#include "../records/records_fixture.h"
#include "support/update_signing.h"
#include "support/zip_builder.h"

#include <QDir>
#include <QFileInfo>
#include <optional>
#include <vector>

namespace qv::test {
namespace {

// The download window as the update logic sees it: the archive and signature it "downloaded",
// and the operator's choice.
class FakeWindows final : public DownloadWindows {
public:
    QByteArray archive, signature;
    bool pressApply = true;
    int opened = 0;
    DownloadOffer last;
    bool runDownloadWindow(const DownloadOffer& offer, HttpTransport&, Prompter&) override {
        ++opened;
        last = offer;
        writeFile(offer.archivePath, archive);
        writeFile(offer.archivePath + ".sig", signature);
        return pressApply && offer.accept(archive, signature);
    }
};

class NoTransport final : public HttpTransport {
public:
    HttpResponse send(const HttpRequest&) override { return {}; }
};

struct LibRow {
    QString name;
    qint64 size;
    QString version;
    bool operator==(const LibRow&) const = default;
};

class EngineComponentTest : public RecordsFixture {
protected:
    std::unique_ptr<RecordsDatabase> records;
    ServiceState service;
    bool answered = true;
    FakeWindows windows;
    NoTransport transport;
    int released = 0;
    int reloaded = 0;
    // The new set tried before it is installed; unset: every set loads.
    std::function<void(const QString&)> tryEngine;
    std::function<void(const QString&)> stepDone;
    SigningKey demo = SigningKey::demo();
    std::vector<LibRow> oldRows;

    void SetUp() override {
        ASSERT_TRUE(demo.valid());
        // The previous set, in place and recorded.
        for (const char* name :
             {"libquorvant_detect.so", "libquorvant_landmark.so", "libquorvant_feature.so"})
            writeFile(dir.filePath(name), QByteArray("old ") + name);
        records = startRecords();
        oldRows = rows();
        ASSERT_EQ(oldRows.size(), 3u);
        service.ComponentUpdateUrl = "http://127.0.0.1:1/files/dllskd.zip";
    }

    EngineComponentUpdate update(const QString& key = {}) {
        return EngineComponentUpdate(
            {records->connection(), prompter, clock, dir.path(), service,
             [this](const QString& action) {
                 EXPECT_EQ(action, "dllupdate");
                 return answered;
             },
             &windows, &transport, key.isNull() ? QString::fromLatin1(demo.publicKey()) : key,
             [this] { ++released; }, tryEngine, [this] { ++reloaded; }, stepDone});
    }

    // Back to the previous set in an empty folder.
    void fresh() {
        records.reset();
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        prompter.clear();
        released = 0;
        reloaded = 0;
        SetUp();
    }

    std::vector<LibRow> rows() {
        std::vector<LibRow> out;
        Query q(records->connection(),
                "select FileName, FileSize, Version from libs where FileType='rzsdk' order by ID");
        while (q.next())
            out.push_back(
                {q.text("FileName"), q.value("FileSize").toLongLong(), q.text("Version")});
        return out;
    }

    void offer(const QByteArray& zip, const SigningKey& key, const QByteArray& version = "V2.1") {
        windows.archive = zip;
        windows.signature = key.manifest(zip, "component", version);
    }

    void expectOldSetIntact() {
        EXPECT_EQ(rows(), oldRows);
        for (const LibRow& r : oldRows) {
            QFile f(dir.filePath(r.name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << r.name.toStdString();
            EXPECT_EQ(f.readAll(), "old " + r.name.toUtf8());
        }
        EXPECT_EQ(released, 0) << "the engine was released for an archive that is not used";
    }
};

TEST_F(EngineComponentTest, InstallsTheEngineFilesOfASignedArchive) {
    struct Case {
        const char* name;
        std::vector<ZipItem> items;
        std::vector<LibRow> expected;
        QStringList absent; // not unpacked
    };
    const std::vector<Case> cases = {
        {"version text whole, line break and all",
         {{"libnew_a.so", "AAAA"}, {"version.txt", "V2.1\n"}},
         {{"libnew_a.so", 4, "V2.1\n"}},
         {"version.txt"}},
        {"no version entry, extension in capitals",
         {{"libnew_a.so", "AAAA"}, {"LIBNEW_B.SO", "BB", true, 0100644, true}},
         {{"libnew_a.so", 4, "V2.1"}, {"LIBNEW_B.SO", 2, "V2.1"}},
         {}},
        {"library in a folder beside a read-me",
         {{"readme.txt", "read me"}, {"engine/libnew_c.so", "CCC"}},
         {{"engine/libnew_c.so", 3, "V2.1"}},
         {"readme.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        offer(makeZip(c.items), demo);
        EXPECT_EQ(update().UpdateEngineComponent(true), 0);
        EXPECT_EQ(prompter.texts(), QStringList{"组件已更新，重启后生效！"});
        EXPECT_EQ(released, 1);
        EXPECT_EQ(rows(), c.expected);
        for (const LibRow& r : c.expected)
            EXPECT_TRUE(QFileInfo(dir.filePath(r.name)).isFile()) << r.name.toStdString();
        for (const LibRow& r : oldRows)
            EXPECT_FALSE(QFile::exists(dir.filePath(r.name))) << r.name.toStdString();
        for (const QString& name : c.absent)
            EXPECT_FALSE(QFile::exists(dir.filePath(name))) << name.toStdString();
        EXPECT_FALSE(QFile::exists(dir.filePath("dllskd.zip")));
        EXPECT_FALSE(QFile::exists(dir.filePath(".engine-previous")));
        // Fewer than three libraries: the next check asks for the set again.
        EXPECT_EQ(CheckEngineFiles(records->connection(), dir.path()),
                  c.expected.size() < 3 ? EngineFilesTooFew : EngineFilesComplete);
    }
}

TEST_F(EngineComponentTest, RefusedArchivesChangeNothing) {
    const QByteArray good = makeZip({{"libnew_a.so", "AAAA"}, {"version.txt", "V2.1"}});
    QByteArray tampered = good;
    tampered[tampered.indexOf("AAAA")] = 'X';
    const QByteArray slip = makeZip({{"libnew_a.so", "AAAA"}, {"../escaped.so", "EVIL"}});
    struct Case {
        const char* name;
        QByteArray archive;
        QByteArray signature;
    };
    auto manifest = [&](const QByteArray& zip) { return demo.manifest(zip, "component", "V2.1"); };
    const Case cases[] = {
        {"signed with another key", good,
         SigningKey::stranger().manifest(good, "component", "V2.1")},
        {"changed after signing", tampered, manifest(good)},
        {"entry leaving the folder", slip, manifest(slip)},
        {"no engine file", makeZip({{"readme.txt", "x"}}),
         manifest(makeZip({{"readme.txt", "x"}}))},
        {"not a zip", "plain text", manifest("plain text")},
        {"no signature", good, {}},
        {"signed as the application", good, demo.manifest(good, "app", "V2.1")},
        {"the old form: a signature of the archive", good, demo.sign(good)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        // The window already saved the archive; installing checks the saved file again.
        writeFile(dir.filePath("dllskd.zip"), c.archive);
        writeFile(dir.filePath("dllskd.zip.sig"), c.signature);
        EXPECT_FALSE(update().InstallEngineComponent());
        EXPECT_EQ(prompter.texts(), QStringList{"更新文件异常！"});
        expectOldSetIntact();
        EXPECT_FALSE(QFile::exists(QFileInfo(dir.path() + "/../escaped.so").absoluteFilePath()));
        // The refused archive stays for a look, as an invalid one always did.
        EXPECT_TRUE(QFile::exists(dir.filePath("dllskd.zip")));
    }
}

TEST_F(EngineComponentTest, AFailureHalfWayPutsThePreviousSetBack) {
    // A file where the archive wants a folder: the second library cannot be written.
    writeFile(dir.filePath("blocked"), "in the way");
    offer(makeZip({{"libquorvant_detect.so", "NEW"}, {"blocked/libnew.so", "NEW"}}), demo);
    EXPECT_EQ(update().UpdateEngineComponent(true), 0);
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_TRUE(prompter.shown[0].text.startsWith("组件安装失败，原组件已恢复！"));
    EXPECT_EQ(released, 1);
    // The restored set is loaded again at once, not at the next start.
    EXPECT_EQ(reloaded, 1);
    released = 0;
    expectOldSetIntact();
    EXPECT_FALSE(QFile::exists(dir.filePath(".engine-previous")));
    EXPECT_FALSE(QFile::exists(dir.filePath(".engine-next")));
}

TEST_F(EngineComponentTest, ASetThatDoesNotLoadIsNeverInstalled) {
    // The trial sees what a loader would: here, a library of 0 bytes does not load.
    QStringList tried;
    tryEngine = [&](const QString& folder) {
        tried << QDir(folder).entryList(QDir::Files);
        for (const QFileInfo& f : QDir(folder).entryInfoList(QDir::Files))
            if (f.size() == 0)
                throw StationError(f.fileName() + " is empty");
    };
    offer(makeZip({{"libquorvant_detect.so", ""}, {"libquorvant_feature.so", "NEW"}}), demo);
    EXPECT_EQ(update().UpdateEngineComponent(true), 0);
    EXPECT_EQ(tried, (QStringList{"libquorvant_detect.so", "libquorvant_feature.so"}));
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_TRUE(prompter.shown[0].text.startsWith("新组件无法加载，原组件未改变！"));
    expectOldSetIntact();
    EXPECT_FALSE(QFile::exists(dir.filePath(".engine-next")));
}

TEST_F(EngineComponentTest, NewnessOfTheSignedVersion) {
    // Installed: v2.0.
    struct Case {
        const char* name;
        QByteArray version;
        bool manual;
        std::optional<PromptButton> answer; // the question's answer, when it is asked
        int result;
        bool installed;
    };
    const Case cases[] = {
        {"newer, manual: no question", "V2.1", true, std::nullopt, 0, true},
        {"the same, manual, Yes", "V2.0", true, PromptButton::Yes, 0, true},
        {"the same, manual, No", "V2.0", true, PromptButton::No, 0, false},
        {"older, manual, No", "V1.9", true, PromptButton::No, 0, false},
        {"older, automatic: refused", "V1.9", false, std::nullopt, 1, false},
        {"the same, automatic: a repair", "V2.0", false, std::nullopt, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        offer(makeZip({{"libnew_a.so", "AAAA"}, {"version.txt", c.version}}), demo, c.version);
        if (c.answer)
            prompter.answerNext(*c.answer);
        EXPECT_EQ(update().UpdateEngineComponent(c.manual), c.result);
        const QStringList asked = prompter.texts().filter("当前已是最新组件！确定更新组件吗？ ");
        EXPECT_EQ(asked.size(), c.answer ? 1 : 0);
        if (c.installed)
            EXPECT_EQ(rows(), (std::vector<LibRow>{{"libnew_a.so", 4, QString(c.version)}}));
        else
            expectOldSetIntact();
    }
}

// A crash stops the installation at a step: something no handler of the station catches.
struct Killed {};

TEST_F(EngineComponentTest, AnInstallationKilledAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
    const std::vector<ZipItem> items = {{"libquorvant_detect.so", "new detect"},
                                        {"libquorvant_landmark.so", "new landmark"},
                                        {"libquorvant_feature.so", "new feature"},
                                        {"libquorvant_extra.so", "new extra"}};
    // How many steps a whole installation takes.
    QStringList steps;
    stepDone = [&](const QString& step) { steps << step; };
    offer(makeZip(items), demo);
    ASSERT_EQ(update().UpdateEngineComponent(false), 0);
    ASSERT_GT(steps.size(), 5);
    const QStringList allSteps = steps;

    for (const QString& killedAt : allSteps) {
        SCOPED_TRACE(killedAt.toStdString());
        fresh();
        stepDone = [&](const QString& step) {
            if (step == killedAt)
                throw Killed{};
        };
        offer(makeZip(items), demo);
        EXPECT_THROW(update().UpdateEngineComponent(false), Killed);
        stepDone = nullptr;

        // The next start, before the engine files are checked.
        EXPECT_TRUE(update().recoverEngineInstall() || killedAt == "written");
        ASSERT_EQ(CheckEngineFiles(records->connection(), dir.path()), EngineFilesComplete);
        const bool committed = killedAt == "committed";
        if (committed) {
            ASSERT_EQ(rows().size(), 4u);
            for (const ZipItem& item : items) {
                QFile f(dir.filePath(QString::fromUtf8(item.name)));
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                EXPECT_EQ(f.readAll(), item.data);
            }
        } else {
            released = 0;
            expectOldSetIntact();
            EXPECT_FALSE(QFile::exists(dir.filePath("libquorvant_extra.so")));
        }
        for (const char* leftover : {".engine-next", ".engine-previous", ".engine-install.json"})
            EXPECT_FALSE(QFile::exists(dir.filePath(leftover))) << leftover;
    }
}

TEST_F(EngineComponentTest, OfferAndWindowOutcomes) {
    const QByteArray zip = makeZip({{"libnew_a.so", "AAAA"}});
    struct Case {
        const char* name;
        bool answered;
        QString emsg;
        QString url;
        bool apply;
        bool manual;
        int result;
        QStringList boxes;
        bool windowOpened;
        bool installed;
    };
    const Case cases[] = {
        {"query failed", false, "", "http://x/dllskd.zip", true, true, 1, {}, false, false},
        {"no maker's key configured",
         true,
         "",
         "http://x/dllskd.zip",
         true,
         true,
         1,
         {"未设置更新文件的验证公钥，无法确认更新来自软件提供方！更新失败！\n"
          "请在 quorvant.ini 的 [SERVICE] 中设置 UPDATE_PUBKEY。"},
         false,
         false},
        {"service message", true, "停用", "http://x/dllskd.zip", true, true, 1, {}, false, false},
        {"nothing on offer",
         true,
         "",
         "   ",
         true,
         true,
         0,
         {"没有发现可用更新！核验组件更新失败！"},
         false,
         false},
        {"window cancelled", true, "", "http://x/dllskd.zip", false, true, 1, {}, true, false},
        {"manual, applied",
         true,
         "",
         "http://x/dllskd.zip",
         true,
         true,
         0,
         {"组件已更新，重启后生效！"},
         true,
         true},
        {"automatic, applied", true, "", "http://x/dllskd.zip", true, false, 0, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        answered = c.answered;
        service.ServiceMessage = c.emsg;
        service.ComponentUpdateUrl = c.url;
        windows.pressApply = c.apply;
        windows.opened = 0;
        offer(zip, demo);
        const bool noKey = std::string(c.name) == "no maker's key configured";
        EXPECT_EQ(update(noKey ? QString("") : QString()).UpdateEngineComponent(c.manual),
                  c.result);
        EXPECT_EQ(service.ServiceOnline, c.answered);
        EXPECT_EQ(prompter.texts(), c.boxes);
        EXPECT_EQ(windows.opened, c.windowOpened ? 1 : 0);
        if (c.windowOpened) {
            EXPECT_EQ(windows.last.url, c.url);
            EXPECT_EQ(windows.last.kind, DownloadKind::Component);
            EXPECT_EQ(windows.last.archivePath, dir.filePath("dllskd.zip"));
        }
        if (c.installed)
            EXPECT_EQ(rows(), (std::vector<LibRow>{{"libnew_a.so", 4, "V2.1"}}));
        else
            expectOldSetIntact();
    }
}

} // namespace
} // namespace qv::test
