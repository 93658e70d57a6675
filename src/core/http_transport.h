#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

namespace qv {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    HttpHeaders headers;
    QByteArray body;
    // The whole exchange, connection and answer together; zero waits without limit.
    std::chrono::milliseconds timeout{10000};
    // A kept answer (no sink) longer than this fails the transfer: the service's answers are
    // small, and an answer of any size must not cost its size in memory.
    qint64 maxBody = 64 * 1024;
    // A redirect to another scheme, host or port fails the transfer instead of re-sending the
    // request (and what it carries) there.
    bool sameOriginRedirectsOnly = false;
    // Called on the calling thread about every 40 ms while it waits, for a waiting window's
    // animation. The wait serves no events: nothing else of the calling thread runs (no timer,
    // no queued call, no input) until the exchange has ended. Must not throw.
    std::function<void()> whileWaiting;

    // Streamed answers (downloads). With a sink the body is handed over piece by piece instead of
    // being kept in the response; a sink returning false ends the transfer as aborted.
    std::function<bool(const QByteArray& piece)> sink;
    // Bytes received so far and the announced total (-1 when the answer announces none).
    std::function<void(qint64 received, qint64 total)> progress;
    // Asked now and then while waiting; true ends the transfer as aborted. Thread-safe callers
    // only: it may be asked from the transport's own thread.
    std::function<bool()> abortRequested;
};

struct HttpResponse {
    int status = 0; // 0 when no status line arrived
    HttpHeaders headers;
    QByteArray body; // empty when a sink took it
    // Readable text of a transfer failure (no connection, name not found, time-out, broken
    // connection); empty when the exchange completed, whatever its status.
    QString error;
    bool timedOut = false;
    bool aborted = false;

    bool transferred() const { return error.isEmpty(); }
    QByteArray header(const QByteArray& name) const {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

// One HTTP client for the station. send() blocks the calling thread until the exchange ends and
// never throws; it may be called from any thread.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

} // namespace qv
