#pragma once

// A loopback HTTP server of a few lines that answers byte for byte as a test says: the answers
// no honest service sends (endless bodies, a byte at a time, redirects elsewhere, silence).
// Each connection is served on a thread of its own.

#include <QByteArray>
#include <QList>
#include <QString>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::test {

class RawHttpServer {
public:
    struct Answer {
        explicit Answer(QByteArray head_ = {}, QByteArray body_ = {}, qint64 repeat_ = 1,
                        QByteArray tail_ = {}, qsizetype pieceSize_ = 0,
                        std::chrono::milliseconds pause_ = {})
            : head(std::move(head_)), body(std::move(body_)), repeat(repeat_),
              tail(std::move(tail_)), pieceSize(pieceSize_), pause(pause_) {}
        static Answer silence() {
            Answer a;
            a.silent = true;
            return a;
        }

        QByteArray head;         // status line and headers, without the blank line; empty: none
        QByteArray body;         // written `repeat` times after the blank line
        qint64 repeat = 1;       // -1: until the client goes away
        QByteArray tail;         // written once after the body
        qsizetype pieceSize = 0; // 0: the body in one write
        std::chrono::milliseconds pause{0}; // between pieces
        bool silent = false;                // reads the request and never answers
    };

    explicit RawHttpServer(std::function<Answer(const QByteArray& request)> script)
        : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return port_; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    QList<QByteArray> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool readable(int fd, int ms) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // Head and body of one request, as far as they come within a second.
    QByteArray readRequest(int fd) {
        QByteArray in;
        qsizetype need = -1;
        char buf[4096];
        for (int idle = 0; idle < 20 && !stop_ && (need < 0 || in.size() < need);) {
            if (!readable(fd, 50)) {
                ++idle;
                continue;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, n);
            if (const qsizetype end = in.indexOf("\r\n\r\n"); need < 0 && end >= 0) {
                qsizetype length = 0;
                for (const QByteArray& line : in.left(end).split('\n'))
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                need = end + 4 + length;
            }
        }
        return in;
    }

    bool writeAll(int fd, const char* data, qsizetype size) {
        while (size > 0 && !stop_) {
            const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return !stop_;
    }

    void answer(int fd, const Answer& a) {
        if (a.silent) {
            // Until the client gives up or the test ends.
            char c;
            while (!stop_)
                if (readable(fd, 50) && ::recv(fd, &c, 1, 0) <= 0)
                    return;
            return;
        }
        // Without a head the body carries the whole answer, status line included.
        const QByteArray head = a.head.isEmpty() ? QByteArray() : a.head + "\r\n\r\n";
        if (!writeAll(fd, head.constData(), head.size()))
            return;
        const qsizetype piece = a.pieceSize > 0 ? a.pieceSize : a.body.size();
        for (qint64 i = 0; a.repeat < 0 || i < a.repeat; ++i) {
            for (qsizetype at = 0; at < a.body.size(); at += piece) {
                if (!writeAll(fd, a.body.constData() + at, std::min(piece, a.body.size() - at)))
                    return;
                if (a.pause.count() > 0)
                    std::this_thread::sleep_for(a.pause);
            }
        }
        writeAll(fd, a.tail.constData(), a.tail.size());
    }

    void connection(int fd) {
        const QByteArray request = readRequest(fd);
        // A client may open a spare connection and never use it.
        if (!request.isEmpty()) {
            {
                std::lock_guard lock(mutex_);
                requests_ << request;
            }
            answer(fd, script_(request));
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    void serve() {
        std::vector<std::thread> connections;
        while (!stop_) {
            if (!readable(listener_, 50))
                continue;
            if (const int fd = ::accept(listener_, nullptr, nullptr); fd >= 0)
                connections.emplace_back([this, fd] { connection(fd); });
        }
        for (std::thread& t : connections)
            t.join();
    }

    std::function<Answer(const QByteArray&)> script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QList<QByteArray> requests_;
    std::thread thread_;
};

} // namespace qv::test
