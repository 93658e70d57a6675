#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace qv::service {

// How much one connection may cost the service.
struct ConnectionLimits {
    std::chrono::milliseconds requestTime{10'000}; // the whole request, from its connection
    std::chrono::milliseconds idleTime{5'000};     // one read or write without progress
    size_t maxRequestBytes = 80 * 1024;            // request line, headers and body together
    int workers = 32;
    size_t maxWaiting = 512; // accepted connections waiting for a worker
    int backlog = 1024;
};

// cpp-httplib's routing and answers over connections this class accepts and reads itself:
// the library bounds only each single read, so a client that sends a byte now and then could
// hold a worker for ever, and its compiled-in listen backlog of 5 drops connections when a hall
// of stations starts at once.
class Server : public httplib::Server {
public:
    explicit Server(ConnectionLimits limits) : limits_(limits) {}

    // The listening socket of bind_to_port / bind_to_any_port, with the wider backlog.
    bool widenBacklog();
    // Accepts and serves until stop() is called (from any thread).
    void run(const std::atomic<bool>& stopping);

private:
    struct Waiting {
        int fd;
        std::chrono::steady_clock::time_point deadline;
    };
    void serve(const Waiting& connection);
    void work(const std::atomic<bool>& stopping);

    ConnectionLimits limits_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Waiting> waiting_;
    bool closing_ = false;
};

} // namespace qv::service
