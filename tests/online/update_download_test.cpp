// The download behind both download windows, against the reference service: what the window is
// told (status lines, progress, the apply button, closing), which boxes the operator sees, and
// what lies on disk afterwards.
#include "core/http_transport.h"
#include "online/qt_http_transport.h"
#include "online/service_settings.h"
#include "updates/engine_component.h"
#include "updates/update_download.h"

#include "hostile_server.h"
#include "reference_service.h"
#include "support/memory_measure.h"
#include "support/scripted_prompter.h"
#include "support/update_signing.h"
#include "support/zip_builder.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <optional>

namespace qv::test {
namespace {

// What one run saw: status lines, progress values in arrival order, whether apply was offered, the
// close result, and the box texts.
struct Seen {
    QStringList lines;
    QList<int> progress;
    bool applyEnabled = false;
    std::optional<bool> closed; // the window's result
    QStringList boxes;
};

class UpdateDownloadTest : public ::testing::Test {
protected:
    ReferenceService service;
    QtHttpTransport transport;
    ScriptedPrompter prompter;
    QTemporaryDir work;
    SigningKey demo = SigningKey::demo();
    // A 300 KiB entry plus a version file, well above the 1024-byte bound used in
    // BoundsAndTheAbortButton.
    QByteArray archive = makeZip({{"libnew.so", QByteArray(300 * 1024, 'x'), true, 0100644, false},
                                  {"version.txt", "V2.1"}});

    // Every test signs or verifies with the demo key, so a key that failed to load stops the test
    // at once.
    void SetUp() override { ASSERT_TRUE(demo.valid()); }

    // The service's files outlive cases within one test, so a null signature removes any earlier
    // one; its path comes from logPath by swapping the log file's name.
    void publish(const QByteArray& zip, const QByteArray& signature) {
        service.writeFile("dllskd.zip", zip);
        if (!signature.isNull())
            service.writeFile("dllskd.zip.sig", signature);
        else
            QFile::remove(service.logPath().replace("requests.jsonl", "files/dllskd.zip.sig"));
    }
    // Replaces the whole config with only this entry; an empty string gives a normal download.
    void misbehave(const QString& download) {
        service.writeConfig({{"misbehave", QJsonObject{{"download", download}}}});
    }

    // Defaults to the published component archive; the saved file's name follows the kind, and
    // acceptance needs the demo key's signature for that kind and version 11.
    DownloadOffer offer(DownloadKind kind = DownloadKind::Component,
                        const QString& url = {}) const {
        DownloadOffer o;
        o.kind = kind;
        o.url = url.isEmpty() ? service.baseUrl() + "/files/dllskd.zip" : url;
        o.archivePath =
            work.filePath(kind == DownloadKind::Component ? "dllskd.zip" : "appexe.zip");
        o.accept = signedArchiveCheck(QString::fromLatin1(demo.publicKey()), kind, 11);
        return o;
    }

    // Runs the download until the window would close or offer 确认更新. `during` sees the
    // download at every progress step (the operator's hand on the buttons).
    Seen run(const DownloadOffer& o, DownloadLimits limits = {},
             const std::function<void(UpdateDownload&, int)>& during = {}) {
        // The prompter belongs to the fixture, so it is cleared before each run.
        prompter.clear();
        Seen seen;
        UpdateDownload download(o, transport, prompter);
        download.setLimits(limits);
        QEventLoop loop;
        QObject::connect(&download, &UpdateDownload::statusLine,
                         [&](const QString& l) { seen.lines << l; });
        QObject::connect(&download, &UpdateDownload::progressChanged, [&](int p) {
            seen.progress << p;
            if (during)
                during(download, p);
        });
        // Either signal ends the loop; if neither comes, the 20 s single shot ends it with closed
        // left empty, failing the callers' checks.
        QObject::connect(&download, &UpdateDownload::applyEnabled, &loop, [&] {
            seen.applyEnabled = true;
            loop.quit();
        });
        QObject::connect(&download, &UpdateDownload::closeRequested, &loop, [&](bool ok) {
            seen.closed = ok;
            loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        download.start();
        loop.exec();
        if (seen.applyEnabled) {
            EXPECT_TRUE(download.DownloadVerified());
            // 放弃更新 after the check closes at once and keeps the archive.
            download.abortPressed();
            EXPECT_EQ(seen.closed, std::optional<bool>(false));
        }
        seen.boxes = prompter.texts();
        return seen;
    }
};

QByteArray componentManifest(const SigningKey& key, const QByteArray& zip) {
    return key.manifest(zip, "component", "V2.1");
}

TEST_F(UpdateDownloadTest, ASignedArchiveIsSavedAndOffered) {
    publish(archive, componentManifest(demo, archive));
    const Seen seen = run(offer());
    EXPECT_TRUE(seen.applyEnabled);
    // These three lines in this order come only from a verified archive; the sortedness check
    // allows repeats but no step back.
    EXPECT_EQ(seen.lines, (QStringList{"正在下载...", "下载完成，正在核验文件...",
                                       "文件正常，请点击确认更新按钮。"}));
    ASSERT_FALSE(seen.progress.isEmpty());
    EXPECT_EQ(seen.progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    EXPECT_TRUE(seen.boxes.isEmpty());
    QFile saved(work.filePath("dllskd.zip"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), archive);
    // The signature is stored next to the archive under the archive's name plus .sig.
    EXPECT_TRUE(QFile::exists(work.filePath("dllskd.zip.sig")));
}

// The archive cannot be written where it belongs: the download fails, the operator reads why in
// the general error report, and the window closes.
TEST_F(UpdateDownloadTest, AnArchiveThatCannotBeWrittenEndsInTheGeneralErrorReport) {
    publish(archive, componentManifest(demo, archive));
    DownloadOffer o = offer();
    // The parent folder does not exist, so the archive cannot be opened for writing.
    o.archivePath = work.filePath("missing-folder/dllskd.zip");
    const Seen seen = run(o);
    EXPECT_FALSE(seen.applyEnabled);
    EXPECT_EQ(seen.closed, std::optional<bool>(false));
    ASSERT_EQ(prompter.shown.size(), 1);
    EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误"));
    EXPECT_TRUE(prompter.shown[0].text.startsWith(QStringLiteral("无法写入文件 ")))
        << prompter.shown[0].text.toStdString();
    EXPECT_FALSE(QFile::exists(o.archivePath));
}

TEST_F(UpdateDownloadTest, TransfersThatDoNotEndInAGoodArchive) {
    const QByteArray notZip = "<html>maintenance</html>";
    struct Case {
        const char* name;
        QString download; // the service's misbehaviour
        QByteArray zip;
        QByteArray signature; // null: none published
        QString url;          // empty: the archive
        DownloadKind kind;
        QStringList boxes;
        bool invalidLine; // "下载的更新文件异常!" shown
        bool archiveSaved;
    };
    // A file the service does not publish and a port nobody listens on both lead to the noFile
    // box.
    const QString missing = service.baseUrl() + "/files/nothing.zip";
    const QString nobody = QStringLiteral("http://127.0.0.1:%1/files/dllskd.zip").arg(ClosedPort());
    const QStringList noFile{"更新文件不存在！更新失败！"};
    const QStringList bad{"下载的更新文件异常！更新失败！"};
    const QByteArray signedArchive = componentManifest(demo, archive);
    // Transfer faults end with no box and no file; a missing file shows noFile only in the
    // component window; an archive that arrives whole but fails the check stays on disk with the
    // invalid status line and the bad box.
    const Case cases[] = {
        {"no Content-Length",
         "no-length",
         archive,
         signedArchive,
         {},
         DownloadKind::Component,
         {},
         false,
         false},
        {"cut off halfway",
         "cut-off",
         archive,
         signedArchive,
         {},
         DownloadKind::Component,
         {},
         false,
         false},
        {"no such file", "", archive, signedArchive, missing, DownloadKind::Component, noFile,
         false, false},
        {"no such file, application window",
         "",
         archive,
         signedArchive,
         missing,
         DownloadKind::Application,
         {},
         false,
         false},
        {"nobody listening", "", archive, signedArchive, nobody, DownloadKind::Component, noFile,
         false, false},
        {"not a zip",
         "",
         notZip,
         componentManifest(demo, notZip),
         {},
         DownloadKind::Component,
         bad,
         true,
         true},
        {"signed for the other kind",
         "",
         archive,
         demo.manifest(archive, "app", "V1.1"),
         {},
         DownloadKind::Component,
         bad,
         true,
         true},
        {"signed as another version than offered",
         "",
         archive,
         demo.manifest(archive, "app", "V1.0"),
         {},
         DownloadKind::Application,
         bad,
         true,
         true},
        {"no signature", "", archive, QByteArray(), {}, DownloadKind::Component, bad, true, true},
        {"another key's signature",
         "",
         archive,
         SigningKey::stranger().manifest(archive, "app", "V1.1"),
         {},
         DownloadKind::Application,
         bad,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are removed so archiveSaved reflects only this case.
        QFile::remove(work.filePath("dllskd.zip"));
        QFile::remove(work.filePath("appexe.zip"));
        misbehave(c.download);
        publish(c.zip, c.signature);
        const Seen seen = run(offer(c.kind, c.url));
        EXPECT_FALSE(seen.applyEnabled);
        EXPECT_EQ(seen.closed, std::optional<bool>(false));
        EXPECT_EQ(seen.boxes, c.boxes);
        EXPECT_EQ(seen.lines.contains("下载的更新文件异常!"), c.invalidLine);
        // offer(c.kind) gives the intended path whatever URL the case used.
        EXPECT_EQ(QFile::exists(offer(c.kind).archivePath), c.archiveSaved);
    }
}

TEST_F(UpdateDownloadTest, BoundsAndTheAbortButton) {
    publish(archive, componentManifest(demo, archive));
    {
        SCOPED_TRACE("a body beyond the size bound is refused");
        // 1024 bytes is far below the archive, so the body is refused and no partial file is kept.
        DownloadLimits small;
        small.maxBytes = 1024;
        const Seen seen = run(offer(), small);
        EXPECT_EQ(seen.closed, std::optional<bool>(false));
        EXPECT_EQ(seen.boxes, QStringList{"下载的更新文件异常！更新失败！"});
        EXPECT_FALSE(QFile::exists(work.filePath("dllskd.zip")));
    }
    // Nothing resets this, so both blocks that follow run against the stalling service.
    misbehave("stall");
    {
        SCOPED_TRACE("a transfer that stops sending is broken off");
        DownloadLimits idle;
        // 400 ms of silence breaks the stalled transfer off.
        idle.idle = std::chrono::milliseconds(400);
        const Seen seen = run(offer(), idle);
        EXPECT_EQ(seen.closed, std::optional<bool>(false));
        EXPECT_TRUE(seen.boxes.isEmpty()); // data had arrived
        EXPECT_FALSE(QFile::exists(work.filePath("dllskd.zip")));
    }
    {
        SCOPED_TRACE("放弃更新 during the transfer stops it at the next block");
        bool pressed = false;
        // Presses abort once, at the first progress above zero, and checks the flag is visible at
        // once.
        const Seen seen = run(offer(), {}, [&](UpdateDownload& d, int percent) {
            if (percent > 0 && !pressed) {
                pressed = true;
                d.abortPressed();
                EXPECT_TRUE(d.AbortRequested());
            }
        });
        EXPECT_TRUE(pressed);
        EXPECT_EQ(seen.closed, std::optional<bool>(false));
        EXPECT_TRUE(seen.boxes.isEmpty());
        EXPECT_FALSE(QFile::exists(work.filePath("dllskd.zip")));
    }
}

// The demonstration's 更新应用: the archive the build signs is offered as the config's app_ver
// and verifies against the key the demonstration gives the station.
TEST_F(UpdateDownloadTest, TheDemonstrationsApplicationUpdateVerifies) {
    // QV_BIN_DIR comes from the build; the test skips when the demonstration files were not
    // produced.
    const QString demoDir = QStringLiteral(QV_BIN_DIR "/service-demo/");
    QFile zip(demoDir + "files/appexe.zip"), sig(demoDir + "files/appexe.zip.sig"),
        key(demoDir + "demo-update-key.pub"), config(demoDir + "config.json");
    if (!zip.open(QIODevice::ReadOnly) || !sig.open(QIODevice::ReadOnly) ||
        !key.open(QIODevice::ReadOnly) || !config.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "the demonstration's archives are not built";
    const int offered =
        QJsonDocument::fromJson(config.readAll()).object().value("app_ver").toString().toInt();
    ASSERT_GT(offered, 10);
    service.writeFile("appexe.zip", zip.readAll());
    service.writeFile("appexe.zip.sig", sig.readAll());
    DownloadOffer o = offer(DownloadKind::Application, service.baseUrl() + "/files/appexe.zip");
    // The demonstration's own public key replaces the fixture's, read without its trailing
    // newline.
    o.accept = signedArchiveCheck(QString::fromLatin1(key.readAll().trimmed()),
                                  UpdateKind::Application, offered);
    const Seen seen = run(o);
    // On failure the box texts are printed to show which check refused the archive.
    EXPECT_TRUE(seen.applyEnabled) << seen.boxes.join('|').toStdString();
}

// The peak resident size since the last reset, in MB (Linux: clear_refs 5 resets it).
void resetPeakMemory() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}
// Reads VmHWM in kB and divides by 1024, or gives -1 when the file or line is absent; for
// "VmHWM:\t 204800 kB", mid(6) and trimmed leave "204800 kB", the first word is 204800, giving
// 200.
qint64 peakMemoryMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}
// Same parsing as peakMemoryMb, for the current resident size VmRSS.
qint64 currentMemoryMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

TEST_F(UpdateDownloadTest, HostileBodiesStayBoundedAndObeyTheAbortButton) {
    struct Case {
        const char* name;
        HostileServer::Body body;
        DownloadLimits limits;
        int pressAbortAfterMs; // < 0: never
        qint64 maxSeconds;
    };
    DownloadLimits capped;
    // 96 MiB is above the 64 MB growth allowed below, so holding the endless body in memory up to
    // the cap would fail that check.
    capped.maxBytes = 96LL * 1024 * 1024; // the cap the endless body runs into
    DownloadLimits whole;
    // A deadline on the whole transfer, for a server that keeps it alive one byte at a time.
    whole.whole = std::chrono::milliseconds(1500);
    const Case cases[] = {
        {"endless archive without a length: cut at the cap, memory stays small",
         HostileServer::Body::Endless, capped, -1, 60},
        {"endless archive: 放弃更新", HostileServer::Body::Endless, {}, 300, 10},
        {"endless signature: cut past 4 KB", HostileServer::Body::EndlessSig, {}, -1, 10},
        {"a signature that never ends: 放弃更新", HostileServer::Body::TrickleSig, {}, 500, 10},
        {"a byte now and then: the whole transfer has a deadline", HostileServer::Body::Trickle,
         whole, -1, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.body, archive);
        DownloadOffer o = offer(DownloadKind::Component, server.url());
        // Removed so no file from an earlier case is seen.
        QFile::remove(o.archivePath);
        // Peak is reset and the current size read just before the download, so peak minus before
        // is the growth during it.
        resetPeakMemory();
        const qint64 before = currentMemoryMb();
        QElapsedTimer clock;
        clock.start();
        bool pressed = false;
        QTimer button;
        Seen seen;
        {
            prompter.clear();
            UpdateDownload download(o, transport, prompter);
            download.setLimits(c.limits);
            QEventLoop loop;
            QObject::connect(&download, &UpdateDownload::closeRequested, &loop, [&](bool ok) {
                seen.closed = ok;
                loop.quit();
            });
            QObject::connect(&download, &UpdateDownload::applyEnabled, &loop, &QEventLoop::quit);
            if (c.pressAbortAfterMs >= 0)
                QTimer::singleShot(c.pressAbortAfterMs, &loop, [&] {
                    pressed = true;
                    download.abortPressed();
                });
            // Ends the loop at maxSeconds if the window never closes; closed then stays empty.
            QTimer::singleShot(int(c.maxSeconds * 1000), &loop, &QEventLoop::quit);
            download.start();
            loop.exec();
        }
        // Whole seconds, truncated: a loop ended by the guard gives at least maxSeconds and fails
        // the check below.
        const qint64 seconds = clock.elapsed() / 1000;
        EXPECT_LT(seconds, c.maxSeconds) << "the window never closed";
        EXPECT_EQ(seen.closed, std::optional<bool>(false));
        // The timer fires only while the loop runs, so a press recorded shows the window was still
        // open when abort was pressed.
        EXPECT_EQ(pressed, c.pressAbortAfterMs >= 0);
        // The archive's cap is 96 MB; the process may grow by a few buffers, not by the body.
        // Under a loaded machine Qt's threads hold a few more buffers (51 MB seen once).
        const qint64 peak = peakMemoryMb();
        // Checked only where memory can be measured and both readings succeeded.
        if (test::kMemoryMeasurable && peak > 0 && before > 0) {
            EXPECT_LT(peak - before, 64) << "grew from " << before << " MB to " << peak << " MB";
        }
        // Without an abort the endless body can only have ended at the cap, so the server sent at
        // least that much.
        if (c.body == HostileServer::Body::Endless && c.pressAbortAfterMs < 0) {
            EXPECT_GE(server.sent.load(), capped.maxBytes);
        }
    }
}

} // namespace
} // namespace qv::test
