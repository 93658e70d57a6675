#include "termination_watcher.h"

#include "core/guarded_connect.h"
#include "core/logging.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

namespace {
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int sig) {
    const char c = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[0], &c, 1);
}
} // namespace

TerminationWatcher::TerminationWatcher(std::function<void()> onSignal, Prompter& prompter,
                                       QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    notifier_ = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connectGuarded(notifier_, &QSocketNotifier::activated, this, prompter, [this] {
        char c = 0;
        if (::read(signalPipe[1], &c, 1) == 1)
            qCInfo(lcStation) << "signal" << int(c) << "- shutting down";
        onSignal_();
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

TerminationWatcher::~TerminationWatcher() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
    for (int& fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace qv
