#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::service {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), 60'000));
}

// True when the socket is ready for `events` within `ms`.
bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, ms);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

void addressOf(const sockaddr_storage& a, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

// One connection's bytes: every read is bounded by the request's deadline and by the bytes a
// request may take, so neither a trickle nor a flood holds a worker or memory.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, Clock::time_point deadline, const ConnectionLimits& limits)
        : fd_(fd), deadline_(deadline), limits_(limits) {}

    bool is_readable() const override { return pos_ < len_ || waitFor(fd_, POLLIN, readWait()); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, idleMs()); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == len_) {
            if (total_ >= limits_.maxRequestBytes || !waitFor(fd_, POLLIN, readWait()))
                return -1;
            const size_t want = std::min(sizeof buffer_, limits_.maxRequestBytes - total_);
            ssize_t n = 0;
            do
                n = ::recv(fd_, buffer_, want, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n;
            total_ += size_t(n);
            pos_ = 0;
            len_ = size_t(n);
        }
        const size_t n = std::min(size, len_ - pos_);
        std::copy_n(buffer_ + pos_, n, ptr);
        pos_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!waitFor(fd_, POLLOUT, idleMs()))
            return -1;
        ssize_t n = 0;
        do
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        wrote_ = wrote_ || n > 0;
        return n;
    }
    bool wrote() const { return wrote_; }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            addressOf(a, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            addressOf(a, ip, port);
    }
    socket_t socket() const override { return fd_; }

private:
    int idleMs() const { return int(limits_.idleTime.count()); }
    int readWait() const { return std::min(idleMs(), millisecondsUntil(deadline_)); }

    int fd_;
    Clock::time_point deadline_;
    const ConnectionLimits& limits_;
    char buffer_[4096] = {};
    size_t pos_ = 0, len_ = 0, total_ = 0;
    bool wrote_ = false;
};

// An answer given before the request was read whole (too large, refused): the client may still
// be sending, and closing over unread bytes resets the connection, which can destroy the answer on
// its way. Such a client gets a moment to stop first. Any other connection closes at once.
void closeConnection(int fd, bool answered) {
    if (answered) {
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        size_t drained = 0;
        while (drained < 256 * 1024 && waitFor(fd, POLLIN, drained == 0 ? 0 : 200)) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n <= 0)
                break;
            drained += size_t(n);
        }
    }
    ::close(fd);
}

} // namespace

bool Server::widenBacklog() {
    // Listening again on a listening socket only changes its backlog.
    return svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, limits_.backlog) == 0;
}

void Server::serve(const Waiting& connection) {
    bool answered = false;
    if (Clock::now() < connection.deadline) {
        try {
            DeadlineStream stream(connection.fd, connection.deadline, limits_);
            bool closed = false;
            process_request(stream, true, closed, nullptr);
            answered = stream.wrote();
        } catch (const std::exception&) {
            // One connection's failure (memory, a library fault) ends that connection only.
        }
    }
    closeConnection(connection.fd, answered);
}

void Server::work(const std::atomic<bool>& stopping) {
    for (;;) {
        Waiting next{};
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            next = waiting_.front();
            waiting_.pop_front();
        }
        if (stopping)
            ::close(next.fd);
        else
            serve(next);
    }
}

void Server::run(const std::atomic<bool>& stopping) {
    std::vector<std::thread> workers;
    workers.reserve(size_t(limits_.workers));
    for (int i = 0; i < limits_.workers; ++i)
        workers.emplace_back([this, &stopping] { work(stopping); });

    while (!stopping) {
        if (!waitFor(svr_sock_, POLLIN, 200))
            continue;
        const int fd = ::accept4(svr_sock_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        std::unique_lock lock(mutex_);
        if (waiting_.size() >= limits_.maxWaiting) {
            lock.unlock();
            ::close(fd); // more than the workers can serve in time: shed, do not pile up
            continue;
        }
        waiting_.push_back({fd, Clock::now() + limits_.requestTime});
        lock.unlock();
        ready_.notify_one();
    }
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    for (auto& w : workers)
        w.join();
    ::close(svr_sock_.exchange(INVALID_SOCKET));
}

} // namespace qv::service
