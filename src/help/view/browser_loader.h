#pragma once

#include "core/prompter.h"

#include <QObject>
#include <QString>
#include <functional>

class QTimer;
class QWebEngineProfile;

namespace qv {

// The language the help viewer's runtime speaks.
inline constexpr const char* kHelpLanguage = "zh-CN";

// The process's one web runtime: a QWebEngineProfile whose storage and cache live in
// `cacheParent` (the program folder unless given) + "/HelpCache". Made and checked at process
// start; the profile itself (one to two seconds of the runtime's own start-up on the GUI thread,
// which nothing can shorten or move to another thread) is created by initialize(), which the
// process has run at the station's first idle moment. No page, hence no renderer process, exists
// before the first help window; a help window opened before initialize() waits for it and asks for
// it.
class BrowserLoader final : public QObject {
    Q_OBJECT
public:
    explicit BrowserLoader(const QString& programDir, const QString& cacheParent = {},
                           QObject* parent = nullptr);
    ~BrowserLoader() override;

    // The loader of the running process, if one was made.
    static BrowserLoader* instance();

    // Checks that the runtime can start; on failure shows the start-up box (once) and puts the
    // install command on the clipboard. Returns HelpBrowserAvailable.
    bool start(Prompter& prompter, const std::function<void(const QString&)>& toClipboard = {});

    // Creates the profile; does nothing when the runtime is unavailable or already made.
    void initialize();
    // Runs initialize() at the first check where isIdle() holds: the first check after
    // firstCheckMs, then every kIdleCheckMs. A help window waiting for the runtime wins over
    // isIdle() at the next check.
    void initializeWhenIdle(std::function<bool()> isIdle, int firstCheckMs);
    // A help window waits for the runtime.
    void requestInitialize() { wanted_ = true; }

    static constexpr int kIdleCheckMs = 250;

    bool HelpBrowserAvailable() const { return available_; }
    bool initialized() const { return profile_ != nullptr; }
    // Why the runtime cannot serve a help window; empty while it can.
    QString initErrorText() const { return errorText_; }
    // Records a runtime fault seen later (e.g. its helper process cannot run).
    void setInitError(const QString& text);

    QWebEngineProfile* profile() const { return profile_; }
    // Where the help windows' failures are reported: the prompter given to start().
    Prompter& prompter() const { return prompter_ ? *prompter_ : journalOnlyPrompter(); }
    QString userDataFolder() const { return dataFolder_; }
    // Time the profile took to create, for the journal and the benchmark.
    qint64 initMs() const { return initMs_; }

signals:
    void initializedChanged();

private:
    void checkIdle();

    QString programDir_;
    QString dataFolder_;
    QWebEngineProfile* profile_ = nullptr; // child of the loader
    QString errorText_;
    bool available_ = false;
    bool started_ = false;
    Prompter* prompter_ = nullptr;
    bool wanted_ = false;
    std::function<bool()> isIdle_;
    QTimer* idleTimer_ = nullptr; // child of the loader
    qint64 initMs_ = -1;
};

} // namespace qv
