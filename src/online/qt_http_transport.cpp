#include "qt_http_transport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace qv {

namespace {

constexpr qint64 kStreamBufferBytes = 256 * 1024;

void runExchange(const HttpRequest& request, HttpResponse& out) {
    QNetworkAccessManager manager;
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers)
        req.setRawHeader(name, value);
    // Qt would pick this type for a body without one, with a warning on every request.
    if (!request.body.isEmpty() && !req.header(QNetworkRequest::ContentTypeHeader).isValid())
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    if (request.sameOriginRedirectsOnly)
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);

    std::unique_ptr<QNetworkReply> reply(
        manager.sendCustomRequest(req, request.method, request.body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);

    bool sinkRefused = false;
    if (request.sink) {
        // Without a bound the reply buffers whatever the server sends faster than the sink
        // takes it; bounded, the socket waits instead.
        reply->setReadBufferSize(kStreamBufferBytes);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
            if (request.abortRequested && request.abortRequested()) {
                out.aborted = true;
                reply->abort();
                return;
            }
            while (!sinkRefused && reply->bytesAvailable() > 0) {
                const QByteArray piece = reply->read(kStreamBufferBytes);
                if (piece.isEmpty())
                    break;
                if (!request.sink(piece)) {
                    sinkRefused = true;
                    reply->abort();
                }
            }
        });
    }
    // A kept answer is taken as it arrives and never beyond its bound: an announced length over it
    // ends the exchange before the body, any other at the first byte too many.
    bool tooLarge = false;
    const qint64 maxBody = std::max<qint64>(request.maxBody, 0);
    const auto refuseTooLarge = [&] {
        tooLarge = true;
        out.body.clear();
        reply->abort();
    };
    if (!request.sink) {
        reply->setReadBufferSize(maxBody + 1);
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, &loop, [&] {
            const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
            if (!tooLarge && announced.isValid() && announced.toLongLong() > maxBody)
                refuseTooLarge();
        });
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
            if (tooLarge)
                return;
            out.body += reply->read(maxBody + 1 - out.body.size());
            if (out.body.size() > maxBody)
                refuseTooLarge();
        });
    }
    if (request.progress)
        QObject::connect(
            reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
                // The announced length only: Qt reports what arrived as the total
                // once a body without Content-Length has ended.
                const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
                request.progress(received, announced.isValid() ? announced.toLongLong() : -1);
            });

    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        out.timedOut = true;
        reply->abort();
    });
    if (request.timeout.count() > 0)
        deadline.start(request.timeout);

    QTimer abortPoll;
    if (request.abortRequested) {
        QObject::connect(&abortPoll, &QTimer::timeout, &loop, [&] {
            if (request.abortRequested()) {
                out.aborted = true;
                reply->abort();
            }
        });
        abortPoll.start(50);
    }

    if (!reply->isFinished())
        loop.exec();
    deadline.stop();
    abortPoll.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    out.status = status.isValid() ? status.toInt() : 0;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        out.headers.append({name, value});
    // An aborted reply is closed: nothing more to read.
    if (!out.aborted && !out.timedOut && !sinkRefused && !tooLarge) {
        if (!request.sink) {
            out.body += reply->read(maxBody + 1 - out.body.size());
            if (out.body.size() > maxBody)
                refuseTooLarge();
        } else if (const QByteArray rest = reply->readAll();
                   !rest.isEmpty() && !request.sink(rest)) {
            sinkRefused = true;
        }
    }
    out.aborted = out.aborted || sinkRefused;

    const QNetworkReply::NetworkError error = reply->error();
    if (out.timedOut) {
        out.error = QStringLiteral("no complete answer within %1 ms").arg(request.timeout.count());
    } else if (tooLarge) {
        out.error = QStringLiteral("answer longer than %1 bytes").arg(maxBody);
    } else if (out.aborted) {
        out.error = QStringLiteral("transfer aborted");
    } else if (error != QNetworkReply::NoError && (out.status == 0 || error < 200)) {
        // Below 200 are failures of the connection or the proxy; the rest name an HTTP status
        // that did arrive.
        out.error = reply->errorString();
    }
}

} // namespace

HttpResponse QtHttpTransport::send(const HttpRequest& request) {
    HttpResponse out;
    std::unique_ptr<QThread> worker(QThread::create([&] { runExchange(request, out); }));
    worker->setObjectName(QStringLiteral("http"));
    const QCoreApplication* app = QCoreApplication::instance();
    QEventLoop waiting;
    const bool serve = request.serveEvents && app && QThread::currentThread() == app->thread();
    // Connected before the start, so an exchange that ends at once still ends the wait.
    if (serve)
        QObject::connect(worker.get(), &QThread::finished, &waiting, &QEventLoop::quit);
    worker->start();
    if (serve)
        waiting.exec(QEventLoop::ExcludeUserInputEvents);
    // Also after a wait that the application's quit ended early.
    worker->wait();
    return out;
}

} // namespace qv
