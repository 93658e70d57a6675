#include "application.h"
#include "help/view/browser_loader.h"
#include "station_process.h"

#include <QApplication>
#include <QClipboard>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qv::setUpApplication(app);

    qv::WidgetPrompter prompter;
    qv::SystemClock clock;
    const qv::StationPaths paths = qv::StationPaths::fromApplication();
    // The help window's web runtime belongs to the process, not to a window.
    qv::BrowserLoader browser(paths.programDir);
    qv::StationProcess process(prompter, clock, paths);
    process.setOnInstanceLocked([&] {
        browser.start(prompter,
                      [](const QString& text) { QGuiApplication::clipboard()->setText(text); });
    });
    if (!process.start())
        return 0;
    // The runtime's own start takes about a second of the GUI thread: it waits until the main
    // window is on screen and has painted.
    QTimer::singleShot(500, &browser, &qv::BrowserLoader::initialize);
    return process.exec();
}
