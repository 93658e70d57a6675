#pragma once

#include "core/clock.h"
#include "station/station_context.h"
#include "widget_prompter.h"

#include <functional>
#include <memory>

namespace qv {

class SingleInstanceLock;
class TForm1;
class TerminationWatcher;

inline constexpr const char* kInstanceLockName = "Qorvex-RUNNING";
// Beside the records file: one station per working folder, whoever started it and however.
inline constexpr const char* kFolderLockName = "ficdata.dat";

// The station process from start to end: the single-instance lock, the splash, the windows, the
// event loop, and the ordered shutdown (also on a termination signal or a desktop logout).
class StationProcess {
public:
    StationProcess(Prompter& prompter, const Clock& clock, StationPaths paths);
    ~StationProcess();

    // Lock, splash, windows; false when another instance runs (after its message).
    bool start();
    // Runs the event loop, then the shutdown sequence; returns the exit code.
    int exec();
    // Shutdown without the exit question, also while a start-up box is open.
    void terminate();

    // Runs once this copy holds the single-instance lock, before the splash: process-wide
    // services that a refused second copy must not touch.
    void setOnInstanceLocked(std::function<void()> fn) { onInstanceLocked_ = std::move(fn); }

    TForm1* mainWindow() const { return window_.get(); }
    qint64 splashShownMs() const { return splashShownMs_; }

private:
    Prompter& prompter_;
    StationContext ctx_;
    std::unique_ptr<SingleInstanceLock> lock_;
    std::unique_ptr<SingleInstanceLock> folderLock_;
    std::unique_ptr<TForm1> window_;
    std::unique_ptr<TerminationWatcher> watcher_;
    std::function<void()> onInstanceLocked_;
    qint64 splashShownMs_ = 0;
    bool terminating_ = false;
};

} // namespace qv
