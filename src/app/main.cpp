#include "application.h"
#include "core/errors.h"
#include "help/view/browser_loader.h"
#include "main_window.h"
#include "records_page.h"
#include "station/station.h"
#include "station_process.h"

#include <QApplication>
#include <QClipboard>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qv::setUpApplication(app);

    qv::WidgetPrompter prompter;
    qv::SystemClock clock;
    const qv::StationPaths paths = qv::StationPaths::fromApplication();
    if (!qv::guard(prompter, [&] { qv::prepareWorkingFolder(paths); }))
        return 1;
    // The help window's web runtime belongs to the process, not to a window.
    qv::BrowserLoader browser(paths.programDir, paths.configDir());
    qv::StationProcess process(prompter, clock, paths);
    process.setOnInstanceLocked([&] {
        browser.start(prompter,
                      [](const QString& text) { QGuiApplication::clipboard()->setText(text); });
    });
    if (!process.start())
        return 0;
    // The runtime's own start holds the GUI thread for one to two seconds: it waits until the
    // main window has painted and then for a moment when no verification, box or dialog would
    // freeze in front of the operator (a help window opened earlier does not wait for that).
    browser.initializeWhenIdle(
        [&process] {
            qv::TForm1* window = process.mainWindow();
            if (!window || QApplication::activeModalWidget() || QApplication::activePopupWidget())
                return false;
            return !window->station().activity().busy();
        },
        500);
    return process.exec();
}
