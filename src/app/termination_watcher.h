#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace qv {

class Prompter;

// Turns SIGTERM, SIGINT and SIGHUP into a call on the GUI thread (self-pipe), so the station
// shuts down in order instead of dying with unsaved settings and counters.
class TerminationWatcher final : public QObject {
public:
    TerminationWatcher(std::function<void()> onSignal, Prompter& prompter,
                       QObject* parent = nullptr);
    ~TerminationWatcher() override;

private:
    std::function<void()> onSignal_;
    QSocketNotifier* notifier_ = nullptr; // child
};

} // namespace qv
