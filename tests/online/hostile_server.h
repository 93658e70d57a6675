#pragma once

// A server that answers every GET with a body of its own choosing, as a hostile or broken
// service would: endless without a length, a trickle, or a fixed body. Plain sockets on a thread
// per connection, so the station's transport meets real TCP with real back-pressure.

#include <QByteArray>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::test {

class HostileServer {
public:
    enum class Body {
        Endless,    // no Content-Length, bytes until the client goes
        EndlessSig, // the same for "<url>.sig", the archive itself proper
        Trickle,    // announces 1 MB, sends one byte every `trickleEvery`
        TrickleSig, // "<url>.sig" a byte every `trickleEvery` without a length, the archive proper
    };

    HostileServer(Body body, QByteArray archive = {}) : body_(body), archive_(std::move(archive)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~HostileServer() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (std::thread& t : workers_)
            t.join();
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    QString url(const char* path = "/dllskd.zip") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(QLatin1String(path));
    }
    std::chrono::milliseconds trickleEvery{200};
    // Bytes sent on all connections (the client's reading bounds it through TCP).
    std::atomic<qint64> sent{0};

private:
    void acceptLoop() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }
    bool sendAll(int fd, const QByteArray& b) {
        qsizetype at = 0;
        while (at < b.size() && !stop_) {
            const ssize_t n = ::send(fd, b.constData() + at, size_t(b.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
            sent += n;
        }
        return !stop_;
    }
    void serve(int fd) {
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        QByteArray request;
        char buf[4096];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, qsizetype(n));
        }
        const bool sig = request.left(request.indexOf("\r\n")).contains(".sig ");
        const QByteArray chunk(64 * 1024, 'x');
        if (body_ == Body::Endless || (body_ == Body::EndlessSig && sig)) {
            if (!sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"))
                return;
            while (!stop_) {
                // At most 64 MB/s: faster than any hall's line, and slow enough that a fast
                // machine neither reaches a cap before the test's button nor fills Qt's buffers
                // between its threads.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // A full send buffer is the client not reading: wait for it, not for ever.
                if (!sendAll(fd, chunk) && !stop_) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        return;
                }
            }
            return;
        }
        if (body_ == Body::TrickleSig && sig) {
            if (!sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"))
                return;
            trickle(fd);
            return;
        }
        if (body_ == Body::EndlessSig || body_ == Body::TrickleSig) {
            sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                            QByteArray::number(archive_.size()) + "\r\n\r\n" + archive_);
            return;
        }
        if (!sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n"))
            return;
        trickle(fd);
    }
    void trickle(int fd) {
        while (!stop_ && sendAll(fd, "x")) {
            for (auto waited = std::chrono::milliseconds(0); waited < trickleEvery && !stop_;
                 waited += std::chrono::milliseconds(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Body body_;
    QByteArray archive_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

} // namespace qv::test
