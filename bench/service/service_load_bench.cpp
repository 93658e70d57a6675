// The reference service as a hall of stations meets it: REQUESTS queries from THREADS threads, each
// on a new connection, all at once; then the same while SLOW clients send a byte every 3 s.
// Prints how many queries were lost and the latencies. Loopback only, bounded in time.
// Usage: service_load_bench [REQUESTS [THREADS [SLOW]]]   (default 2000 50 12)
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const std::string kBody =
    R"({"appname":"pelmora","action":"regist","cmpcnt":"0","advice":"","uid":"0123456789ABCDEF0123456789ABCDEF"})";
// The request is built once and shared by all threads. Its Content-Length is taken from the body
// it carries.
const std::string kRequest = "POST /api/zelt/idcard/query.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: " +
                             std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

// One query on its own connection; true when answered 200 within 15 s.
bool queryOnce(int port) {
    const int fd = connectTo(port);
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE and ending the process. A
    // short send counts as a lost query.
    bool ok =
        ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == ssize_t(kRequest.size());
    std::string answer;
    // Reads until the peer closes the connection (recv returns 0), an error occurs, or 15 s pass
    // without data. Everything received is kept.
    while (ok) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    // rfind at position 0 tests only whether the answer starts with the 200 status line.
    return ok && answer.rfind("HTTP/1.1 200", 0) == 0;
}

void load(int port, int requests, int threads, const char* what) {
    // Each fetch_add claims one query number, so across all threads exactly `requests` queries are
    // made, however the work is spread.
    std::atomic<int> next{0}, lost{0};
    // Each thread writes only its own vector, so no lock is needed. The vectors are merged after
    // every thread has joined.
    auto times = std::vector<std::vector<double>>(size_t(threads));
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (next.fetch_add(1) < requests) {
                const auto s = Clock::now();
                if (!queryOnce(port))
                    ++lost;
                times[size_t(t)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            }
        });
    for (auto& w : workers)
        w.join();
    const double total = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    // Picks by index floor(q × (n − 1)). For 2000 samples, p99 is index floor(1979.01) = 1979, and
    // max is index 1999. With no samples every figure is 0.
    auto at = [&](double q) { return all.empty() ? 0 : all[size_t(q * double(all.size() - 1))]; };
    // std::max(1, requests) avoids a division by zero when the request count is 0.
    std::printf("%-34s %5d queries, %3d threads: lost %d (%.2f %%), %.2f s, median %.1f ms, "
                "p99 %.1f ms, max %.1f ms\n",
                what, requests, threads, lost.load(), 100.0 * lost / std::max(1, requests), total,
                at(0.5), at(0.99), at(1.0));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi turns a non-numeric argument into 0.
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 50;
    const int slowCount = argc > 3 ? std::atoi(argv[3]) : 12;

    QTemporaryDir dir;
    {
        QFile config(dir.filePath("config.json"));
        config.open(QIODevice::WriteOnly);
        config.write(R"({"emsg":"","adv_reply":""})");
    }
    QProcess service;
    // With port 0 the service chooses a free port and announces it on its first output line.
    service.start(QStringLiteral(QV_BIN_DIR "/quorvant-service"),
                  {"--port", "0", "--config", dir.filePath("config.json")});
    service.waitForStarted();
    // Waits up to 5 s at a time for a complete line. The loop also ends when a wait times out
    // without data.
    while (!service.canReadLine() && service.waitForReadyRead(5000)) {
    }
    const QByteArray line = service.readLine().trimmed();
    // The port is whatever follows the last colon of the line. A line without the expected prefix,
    // or a port of 0 or less, stops the run.
    const int port = line.mid(line.lastIndexOf(':') + 1).toInt();
    if (!line.startsWith("listening on ") || port <= 0) {
        std::fprintf(stderr, "the service did not start: %s\n", line.constData());
        return 1;
    }

    load(port, requests, threads, "all at once");

    // Slow clients: a byte every 3 s each, for as long as the second run lasts.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        std::vector<int> slow;
        for (int i = 0; i < slowCount; ++i)
            slow.push_back(connectTo(port));
        // sent walks the request bytes cyclically, so each slow connection repeats the request one
        // byte per round and never finishes the headers within a few rounds.
        for (size_t sent = 0; !done; ++sent) {
            for (int& fd : slow) {
                if (fd >= 0 &&
                    ::send(fd, kRequest.data() + sent % kRequest.size(), 1, MSG_NOSIGNAL) != 1) {
                    ::close(fd);
                    // If the reconnect fails, fd becomes -1 and that slot is skipped from then on.
                    fd = connectTo(port); // hung up on: come back, as an attacker would
                }
            }
            // Sleeping 3 s in 100 ms slices means done is noticed within 100 ms.
            for (int i = 0; i < 30 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : slow)
            if (fd >= 0)
                ::close(fd);
    });
    // The pause gives the slow clients time to connect and start sending before the second run is
    // measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char what[64];
    std::snprintf(what, sizeof what, "with %d clients trickling", slowCount);
    load(port, requests, threads, what);
    // Setting done lets the trickle thread leave its loop and close its connections before the
    // join returns.
    done = true;
    trickle.join();

    // The service gets up to 5 s to exit after being asked to terminate.
    service.terminate();
    service.waitForFinished(5000);
    return 0;
}
