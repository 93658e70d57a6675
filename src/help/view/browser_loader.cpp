/*
 * Holds the process's one help web runtime and creates its profile lazily. start() checks the
 * runtime once and sets the environment the runtime reads when it starts, before any profile
 * exists. initialize() then creates the disk-backed profile and emits initializedChanged.
 * initializeWhenIdle() polls with a single-shot timer and runs initialize() once the station is
 * idle or a help window has asked.
 */
#include "browser_loader.h"

#include "core/guarded_connect.h"
#include "help/web_runtime.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>
#include <QWebEngineProfile>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcHelp, "quorvant.help")

namespace qv {

namespace {

// Set by each constructor and cleared only by that same loader's destructor, so a later loader
// stays registered if an earlier one dies.
BrowserLoader* current = nullptr;

// The runtime's sandbox refuses to run as root; a test machine or CI runs us as root.
void allowRootOnce() {
    static bool done = false;
    if (done || geteuid() != 0)
        return;
    done = true;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qCInfo(lcHelp) << "running as root: the web runtime's sandbox is switched off";
}

// The runtime picks its own language (the PDF viewer's menus and tips) when it starts, from
// its command line; without it the viewer reads English whatever the station's locale.
void speakChineseOnce() {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains("--lang="))
        return;
    // An existing --lang wins. Otherwise it is appended, and trimmed() drops the leading blank
    // when no flags were set, giving "--lang=zh-CN".
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", (flags + " --lang=" + kHelpLanguage).trimmed());
}

} // namespace

BrowserLoader::BrowserLoader(const QString& programDir, const QString& cacheParent, QObject* parent)
    : QObject(parent), programDir_(programDir),
      dataFolder_(QDir::cleanPath(cacheParent.isEmpty() ? programDir : cacheParent) +
                  QStringLiteral("/HelpCache")) {
    current = this;
}

BrowserLoader::~BrowserLoader() {
    if (current == this)
        current = nullptr;
    delete profile_;
    profile_ = nullptr;
}

BrowserLoader* BrowserLoader::instance() {
    return current;
}

bool BrowserLoader::start(Prompter& prompter,
                          const std::function<void(const QString&)>& toClipboard) {
    // Only the first call checks; later calls repeat its answer and ignore the prompter they pass.
    if (started_)
        return available_;
    started_ = true;
    prompter_ = &prompter;
    try {
        checkWebRuntime(programDir_);
    } catch (const WebRuntimeMissing& e) {
        qCWarning(lcHelp).noquote() << "web runtime cannot start:" << e.text();
        errorText_ = e.text();
        available_ = false;
        reportMissingWebRuntime(prompter, toClipboard);
        return false;
    }
    allowRootOnce();
    speakChineseOnce();
    // Developer tools would be reachable through this port; the help window has none.
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    available_ = true;
    return true;
}

void BrowserLoader::setInitError(const QString& text) {
    // The first fault is kept, including a missing runtime from start(); later faults are dropped
    // without logging.
    if (!errorText_.isEmpty())
        return;
    errorText_ = text;
    qCWarning(lcHelp).noquote() << "web runtime fault:" << text;
}

void BrowserLoader::initialize() {
    if (profile_ || !available_)
        return;
    QElapsedTimer t;
    t.start();
    // A named profile keeps its storage on disk in dataFolder_; this construction is the slow
    // start-up that initMs_ measures.
    auto* profile = new QWebEngineProfile(QStringLiteral("HelpCache"), this);
    profile->setPersistentStoragePath(dataFolder_);
    profile->setCachePath(dataFolder_);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setHttpAcceptLanguage(QString::fromLatin1(kHelpLanguage));
    profile_ = profile;
    initMs_ = t.elapsed();
    qCInfo(lcHelp) << "web runtime ready in" << initMs_ << "ms, data in" << dataFolder_;
    emit initializedChanged();
}

void BrowserLoader::initializeWhenIdle(std::function<bool()> isIdle, int firstCheckMs) {
    if (profile_ || !available_)
        return;
    isIdle_ = std::move(isIdle);
    // One timer, made and connected on the first call; a later call replaces the predicate and
    // restarts the wait.
    if (!idleTimer_) {
        idleTimer_ = new QTimer(this);
        idleTimer_->setSingleShot(true);
        connectGuarded(idleTimer_, &QTimer::timeout, this, prompter(), &BrowserLoader::checkIdle);
    }
    idleTimer_->start(firstCheckMs);
}

void BrowserLoader::checkIdle() {
    if (profile_)
        return;
    // A waiting help window overrides the predicate, and a missing predicate counts as idle;
    // otherwise the check comes again after kIdleCheckMs.
    if (!wanted_ && isIdle_ && !isIdle_()) {
        idleTimer_->start(kIdleCheckMs);
        return;
    }
    qCInfo(lcHelp) << (wanted_ ? "a help window waits:" : "station idle:")
                   << "creating the web runtime";
    initialize();
}

} // namespace qv
