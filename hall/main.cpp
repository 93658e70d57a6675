// quorvant-hall: the hall's live page for its supervisors, over the hall server.
#include "hall_data.h"
#include "hall_server.h"
#include "hall_settings.h"
#include "live_feed.h"

#include "central/pg_connection.h"

#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <pthread.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace qv;
    using namespace qv::hall;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvant-hall"));
    const ParsedSettings parsed = parseHallSettings(QCoreApplication::arguments());
    if (!parsed.help.isEmpty()) {
        std::fputs(parsed.help.toUtf8().constData(), stdout);
        return 0;
    }
    if (!parsed.settings) {
        std::fprintf(stderr, "quorvant-hall: %s\n", parsed.error.toUtf8().constData());
        return 2;
    }
    const HallSettings& settings = *parsed.settings;

    // SIGINT and SIGTERM end the server in order; every thread made below inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    HallData data(settings.url);
    try {
        data.connect(); // a wrong address or login is said at once, not at the first page
    } catch (const CentralError& e) {
        std::fprintf(stderr, "quorvant-hall: %s\n", e.text().toUtf8().constData());
        return 1;
    }
    constexpr int kStreams = 48;
    LiveFeed feed(data, kStreams);
    HallServer hall(settings, data, feed);

    std::unique_ptr<httplib::Server> server;
    if (settings.https()) {
        auto tls = std::make_unique<httplib::SSLServer>(settings.certFile.toLocal8Bit().constData(),
                                                        settings.keyFile.toLocal8Bit().constData());
        if (!tls->is_valid()) {
            std::fprintf(stderr, "quorvant-hall: TLS certificate or key unusable: %s, %s\n",
                         settings.certFile.toLocal8Bit().constData(),
                         settings.keyFile.toLocal8Bit().constData());
            return 1;
        }
        server = std::move(tls);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // Each open page holds one worker for its stream; the rest serve requests.
    server->new_task_queue = [] { return new httplib::ThreadPool(kStreams + 16); };
    server->set_read_timeout(10, 0);
    server->set_write_timeout(10, 0);
    hall.install(*server);
    if (!server->bind_to_port(settings.listen.toStdString().c_str(), settings.port)) {
        std::fprintf(stderr, "quorvant-hall: cannot listen on %s port %d\n",
                     settings.listen.toUtf8().constData(), settings.port);
        return 1;
    }
    feed.start();
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        feed.stop(); // the open streams end, so their workers come free
        server->stop();
    });
    std::fprintf(stderr, "quorvant-hall: serving %s://%s:%d/ for %s\n",
                 settings.https() ? "https" : "http", settings.listen.toUtf8().constData(),
                 settings.port, redactedConninfo(settings.url).toUtf8().constData());
    server->listen_after_bind();
    // Ended without a signal (the socket failed): the stopper is woken by one of our own.
    feed.stop();
    ::kill(::getpid(), SIGTERM);
    stopper.join();
    return 0;
}
