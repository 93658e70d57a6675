// Screenshots of the two download windows over a stand-in main window, taken with ImageMagick's
// `import` of the whole screen: the component window halfway through its transfer, the
// application window with its archive checked. Run under Xvfb with a window manager:
// tools/screenshot-downloads.sh.
#include "app/download_window.h"
#include "app/fonts.h"
#include "app/widget_prompter.h"
#include "core/http_transport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QProcess>
#include <QThread>
#include <QTimer>

using namespace qv;

namespace {

// A service that sends half of a 2 MB archive and then nothing (stall), or all of it.
class ShotTransport final : public HttpTransport {
public:
    bool stall = false;
    HttpResponse send(const HttpRequest& request) override {
        HttpResponse r;
        r.status = 200;
        if (request.url.path().endsWith(".sig")) {
            r.body = QByteArray(64, 's').toBase64();
            return r;
        }
        const qint64 total = 2 * 1024 * 1024;
        r.headers.append({"Content-Length", QByteArray::number(total)});
        const QByteArray half(total / 2, 'z');
        request.progress(half.size(), total);
        request.sink(half);
        if (stall) {
            while (!request.abortRequested())
                QThread::msleep(50);
            r.aborted = true;
            r.error = "transfer aborted";
            return r;
        }
        request.sink(half);
        request.progress(total, total);
        return r;
    }
};

void shoot(const QString& file) {
    QApplication::processEvents();
    QThread::msleep(400);
    QApplication::processEvents();
    QProcess::execute(QStringLiteral("import"),
                      {QStringLiteral("-window"), QStringLiteral("root"), file});
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    WidgetPrompter prompter;

    QMainWindow main;
    main.setWindowTitle(QStringLiteral("人证合一 核验系统V1.0"));
    auto* backdrop = new QLabel(QStringLiteral("核验状态"), &main);
    backdrop->setAlignment(Qt::AlignCenter);
    backdrop->setFont(stationFont(24));
    main.setCentralWidget(backdrop);
    main.resize(1000, 700);
    main.show();
    // The window manager places the main window first; the download window centres on it.
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(100);
    }

    ShotTransport transport;
    const struct {
        DownloadKind kind;
        bool stall;
        const char* file;
    } shots[] = {{DownloadKind::Component, true, "download-component.png"},
                 {DownloadKind::Application, false, "download-application.png"}};
    for (const auto& shot : shots) {
        transport.stall = shot.stall;
        DownloadOffer offer;
        offer.kind = shot.kind;
        offer.url = QStringLiteral("http://127.0.0.1:8765/files/archive.zip");
        offer.archivePath = QDir::temp().filePath(QStringLiteral("download-shot.zip"));
        offer.accept = [](const QByteArray&, const QByteArray&) { return true; };
        offer.versionLine = QStringLiteral("当前版本V1.0  发现更新版本V1.1");
        std::unique_ptr<DownloadWindow> window;
        if (shot.kind == DownloadKind::Component)
            window = std::make_unique<TForm2>(offer, transport, prompter, &main);
        else
            window = std::make_unique<TForm4>(offer, transport, prompter, &main);
        const QString file = outDir + QLatin1Char('/') + QLatin1String(shot.file);
        QTimer::singleShot(3500, window.get(), [&] {
            shoot(file);
            window->BitBtn_abortClick();
            window->BitBtn_abortClick();
        });
        window->run();
    }
    QFile::remove(QDir::temp().filePath(QStringLiteral("download-shot.zip")));
    QFile::remove(QDir::temp().filePath(QStringLiteral("download-shot.zip.sig")));
    return 0;
}
