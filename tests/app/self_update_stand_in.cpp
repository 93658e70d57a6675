// A station process for the self-update test. Through the main window it takes the application
// update offered by the archive in its working folder (the download window is stood in for by
// the archive already being there), then closes the window once per letter of its second
// argument (Y: Yes, N: No at the exit question, T: ended as SIGTERM ends it, without the
// question), telling after each close whether the update script exists, and lives on for the
// milliseconds of its first argument.
#include "app/main_window.h"
#include "core/clock.h"
#include "online/qt_http_transport.h"
#include "station/station_display.h"
#include "support/scripted_prompter.h"
#include "updates/update_download.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cstdio>

namespace {

class NoVoice final : public qv::VoicePlayer {
public:
    void play(qv::VoiceClip) override {}
};

// The window's part: the archive is in place; it passes when the offer's own check accepts it.
class ArchiveInPlace final : public qv::DownloadWindows {
public:
    bool runDownloadWindow(const qv::DownloadOffer& offer, qv::HttpTransport&,
                           qv::Prompter&) override {
        std::printf("window: %s\n", offer.versionLine.toUtf8().constData());
        QFile archive(offer.archivePath), signature(offer.archivePath + ".sig");
        return archive.open(QIODevice::ReadOnly) && signature.open(QIODevice::ReadOnly) &&
               offer.accept(archive.readAll(), signature.readAll());
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int lingerMs = argc > 1 ? std::atoi(argv[1]) : 0;
    const QString answers = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("Y");

    qv::test::ScriptedPrompter prompter;
    qv::SystemClock clock;
    NoVoice voice;
    ArchiveInPlace windows;
    const QString programDir = QFileInfo(QCoreApplication::applicationFilePath()).absolutePath();
    qv::StationContext ctx{prompter, clock, {programDir, "quorvant", QDir::currentPath()}, {}};
    {
        qv::TForm1 window(ctx, &voice);
        qv::QtHttpTransport transport;
        window.setTransport(&transport);
        window.composed().setDownloadWindows(&windows);
        window.service().OfferedAppVersion = 11;
        window.service().AppUpdateUrl = QStringLiteral("http://127.0.0.1:9/files/appexe.zip");
        window.CheckAppUpdate();
        window.show();
        const QString script = window.runningProgramPath() + ".sh";
        for (QChar a : answers) {
            if (a == 'T') {
                window.terminate();
            } else {
                prompter.answerNext(a == 'Y' ? qv::PromptButton::Yes : qv::PromptButton::No);
                window.close();
            }
            std::printf("script after %c: %s\n", a.toLatin1(),
                        QFile::exists(script) ? "yes" : "no");
        }
    }
    for (const QString& text : prompter.texts())
        std::printf("box: %s\n", text.toUtf8().constData());
    std::printf("closed\n");
    std::fflush(stdout);
    QThread::msleep(static_cast<unsigned long>(lingerMs));
    return 0;
}
