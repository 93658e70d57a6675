#include "station_process.h"

#include "core/guarded_connect.h"
#include "core/logging.h"
#include "main_window.h"
#include "single_instance.h"
#include "splash_screen.h"
#include "termination_watcher.h"

#include <QApplication>
#include <QSessionManager>

namespace qv {

StationProcess::StationProcess(Prompter& prompter, const Clock& clock, StationPaths paths)
    : prompter_(prompter), ctx_{prompter, clock, std::move(paths), {}} {}

StationProcess::~StationProcess() = default;

void StationProcess::terminate() {
    if (terminating_)
        return;
    terminating_ = true;
    if (auto* wp = dynamic_cast<WidgetPrompter*>(&prompter_))
        wp->terminate();
    if (window_)
        window_->terminate();
    QCoreApplication::quit();
}

bool StationProcess::start() {
    lock_ = std::make_unique<SingleInstanceLock>(kInstanceLockName);
    // The per-user lock misses a copy started with another runtime folder or by another user;
    // the folder's lock catches it. A folder that cannot hold a lock file is left to the
    // database's own start-up message.
    folderLock_ = std::make_unique<SingleInstanceLock>(kFolderLockName, ctx_.paths.workingDir);
    const bool folderFree = folderLock_->tryLock() || !folderLock_->heldElsewhere();
    if (!folderFree || !lock_->tryLock()) {
        lock_.reset();
        folderLock_.reset();
        prompter_.error("错误", "      应用程序已经运行！");
        return false;
    }
    if (onInstanceLocked_)
        onInstanceLocked_();

    watcher_ = std::make_unique<TerminationWatcher>([this] { terminate(); }, prompter_);
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        connectGuarded(app, &QGuiApplication::commitDataRequest, app, prompter_,
                       [this](QSessionManager&) { terminate(); });
    }

    auto* widgetPrompter = dynamic_cast<WidgetPrompter*>(&prompter_);
    TSplashScreen splash;
    splash.show();
    // The start-up below keeps the GUI thread busy: let the picture reach the screen first.
    while (!splash.onScreen() && !terminating_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    if (widgetPrompter)
        widgetPrompter->setStartupWindow(&splash);

    window_ = std::make_unique<TForm1>(ctx_);
    if (widgetPrompter)
        widgetPrompter->setMainWindow(window_.get());
    window_->FormCreate();

    while (!splash.Completed && !terminating_)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    splashShownMs_ = splash.shownMs();
    if (widgetPrompter)
        widgetPrompter->setStartupWindow(nullptr);
    splash.hide();
    qCInfo(lcStation) << "splash shown for" << splashShownMs_ << "ms";
    return true;
}

int StationProcess::exec() {
    if (!window_)
        return 0;
    if (!terminating_ && !window_->endRequested()) {
        window_->centreOnScreen();
        window_->show();
        QApplication::setQuitOnLastWindowClosed(true);
        QCoreApplication::exec();
    }
    window_->FormDestroy();
    window_.reset();
    return 0;
}

} // namespace qv
