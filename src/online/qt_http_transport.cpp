#include "qt_http_transport.h"

#include "core/guarded_connect.h"

#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <functional>

namespace qv {

namespace {

constexpr qint64 kStreamBufferBytes = 256 * 1024;
constexpr int kWaitingBeatMs = 40;

// Nothing a server sets travels to the next exchange, as with a manager per exchange.
class NoCookies final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& /*cookies*/, const QUrl& /*url*/) override {
        return false;
    }
};

// One exchange on the network thread. It fills the response when the reply ends, then, from the
// event loop (never from inside a handler of the reply), tells the waiting caller and deletes
// itself; after that it touches neither the request nor the response.
class Exchange final : public QObject {
public:
    // ended(cutOff): cutOff when the exchange was ended by an abort of ours (time-out, bound,
    // abort request), not by the reply itself.
    Exchange(QNetworkAccessManager& manager, const HttpRequest& request, HttpResponse& out,
             std::function<void(bool cutOff)> ended)
        : request_(request), out_(out), ended_(std::move(ended)),
          maxBody_(std::max<qint64>(request.maxBody, 0)) {
        QNetworkRequest req(request.url);
        for (const auto& [name, value] : request.headers)
            req.setRawHeader(name, value);
        // Qt would pick this type for a body without one, with a warning on every request.
        if (!request.body.isEmpty() && !req.header(QNetworkRequest::ContentTypeHeader).isValid())
            req.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        if (request.sameOriginRedirectsOnly)
            req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
        reply_ = manager.sendCustomRequest(req, request.method, request.body);
        reply_->setParent(this);
        connectCaught(reply_, &QNetworkReply::finished, this, fault(), &Exchange::finish);
        if (request.sink) {
            // Without a bound the reply buffers whatever the server sends faster than the sink
            // takes it; bounded, the socket waits instead.
            reply_->setReadBufferSize(kStreamBufferBytes);
            connectCaught(reply_, &QNetworkReply::readyRead, this, fault(), &Exchange::handOver);
        } else {
            // A kept answer is taken as it arrives and never beyond its bound: an announced
            // length over it ends the exchange before the body, any other at the first byte too
            // many.
            reply_->setReadBufferSize(maxBody_ + 1);
            connectCaught(reply_, &QNetworkReply::metaDataChanged, this, fault(), [this] {
                const QVariant announced = reply_->header(QNetworkRequest::ContentLengthHeader);
                if (!finished_ && !tooLarge_ && announced.isValid() &&
                    announced.toLongLong() > maxBody_)
                    refuseTooLarge();
            });
            connectCaught(reply_, &QNetworkReply::readyRead, this, fault(), &Exchange::keep);
        }
        if (request.progress)
            connectCaught(
                reply_, &QNetworkReply::downloadProgress, this, fault(),
                [this](qint64 received, qint64) {
                    if (finished_)
                        return;
                    // The announced length only: Qt reports what arrived as the total once a body
                    // without Content-Length has ended.
                    const QVariant announced = reply_->header(QNetworkRequest::ContentLengthHeader);
                    request_.progress(received, announced.isValid() ? announced.toLongLong() : -1);
                });

        deadline_.setSingleShot(true);
        deadline_.setTimerType(Qt::PreciseTimer);
        connectCaught(&deadline_, &QTimer::timeout, this, fault(), [this] {
            if (finished_)
                return;
            out_.timedOut = true;
            reply_->abort();
        });
        if (request.timeout.count() > 0)
            deadline_.start(request.timeout);
        if (request.abortRequested) {
            connectCaught(&abortPoll_, &QTimer::timeout, this, fault(), [this] {
                if (!finished_ && request_.abortRequested()) {
                    out_.aborted = true;
                    reply_->abort();
                }
            });
            abortPoll_.start(50);
        }
        if (reply_->isFinished())
            QMetaObject::invokeMethod(this, &Exchange::finish, Qt::QueuedConnection);
    }

private:
    // A handler that throws (a sink, a progress callback, memory) ends the exchange as failed
    // with its text; the caller is told as for any other failure.
    std::function<void(const QString&)> fault() {
        return [this](const QString& text) {
            if (endPosted_ || !faultText_.isEmpty())
                return;
            faultText_ = text.isEmpty() ? QStringLiteral("exchange failed") : text;
            if (!finished_) {
                reply_->abort(); // finish follows, from the reply or from the queue
                QMetaObject::invokeMethod(this, &Exchange::finish, Qt::QueuedConnection);
                return;
            }
            // finish itself threw on its way
            out_.error = faultText_;
            out_.body.clear();
            postEnd(true);
        };
    }

    void handOver() {
        if (finished_)
            return;
        if (request_.abortRequested && request_.abortRequested()) {
            out_.aborted = true;
            reply_->abort();
            return;
        }
        while (!sinkRefused_ && !finished_ && reply_->bytesAvailable() > 0) {
            const QByteArray piece = reply_->read(kStreamBufferBytes);
            if (piece.isEmpty())
                break;
            if (!request_.sink(piece)) {
                sinkRefused_ = true;
                reply_->abort();
            }
        }
    }

    void keep() {
        if (finished_ || tooLarge_)
            return;
        out_.body += reply_->read(maxBody_ + 1 - out_.body.size());
        if (out_.body.size() > maxBody_)
            refuseTooLarge();
    }

    void refuseTooLarge() {
        tooLarge_ = true;
        out_.body.clear();
        reply_->abort();
    }

    void finish() {
        if (finished_)
            return;
        finished_ = true;
        deadline_.stop();
        abortPoll_.stop();
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        out_.status = status.isValid() ? status.toInt() : 0;
        for (const auto& [name, value] : reply_->rawHeaderPairs())
            out_.headers.append({name, value});
        // An aborted reply is closed: nothing more to read.
        if (!out_.aborted && !out_.timedOut && !sinkRefused_ && !tooLarge_ &&
            faultText_.isEmpty()) {
            if (!request_.sink) {
                out_.body += reply_->read(maxBody_ + 1 - out_.body.size());
                if (out_.body.size() > maxBody_) {
                    tooLarge_ = true;
                    out_.body.clear();
                }
            } else if (const QByteArray rest = reply_->readAll();
                       !rest.isEmpty() && !request_.sink(rest)) {
                sinkRefused_ = true;
            }
        }
        out_.aborted = out_.aborted || sinkRefused_;

        const bool cutOff = out_.timedOut || tooLarge_ || out_.aborted || !faultText_.isEmpty();
        const QNetworkReply::NetworkError error = reply_->error();
        if (!faultText_.isEmpty()) {
            out_.error = faultText_;
        } else if (out_.timedOut) {
            out_.error =
                QStringLiteral("no complete answer within %1 ms").arg(request_.timeout.count());
        } else if (tooLarge_) {
            out_.error = QStringLiteral("answer longer than %1 bytes").arg(maxBody_);
        } else if (out_.aborted) {
            out_.error = QStringLiteral("transfer aborted");
        } else if (error != QNetworkReply::NoError && (out_.status == 0 || error < 200)) {
            // Below 200 are failures of the connection or the proxy; the rest name an HTTP
            // status that did arrive.
            out_.error = reply_->errorString();
        }
        disconnect(reply_, nullptr, this, nullptr);
        postEnd(cutOff);
    }

    void postEnd(bool cutOff) {
        endPosted_ = true;
        QMetaObject::invokeMethod(
            this,
            [this, cutOff] {
                ended_(cutOff);
                delete this; // with its reply, while the manager still stands
            },
            Qt::QueuedConnection);
    }

    const HttpRequest& request_;
    HttpResponse& out_;
    std::function<void(bool)> ended_;
    const qint64 maxBody_;
    QNetworkReply* reply_ = nullptr; // child
    QTimer deadline_;
    QTimer abortPoll_;
    bool finished_ = false;
    bool tooLarge_ = false;
    bool sinkRefused_ = false;
    bool endPosted_ = false;
    QString faultText_;
};

} // namespace

// A thread with one network access manager on it.
struct QtHttpTransport::Host {
    QThread thread;
    QObject* context = nullptr; // lives on thread; the manager is its child
    int active = 0;             // exchanges sent and not yet ended (under mutex_)
    bool setAside = false;

    Host() {
        thread.setObjectName(QStringLiteral("network"));
        context = new QObject;
        context->moveToThread(&thread);
        thread.start();
    }
    QNetworkAccessManager& manager() {
        auto* m = context->findChild<QNetworkAccessManager*>();
        if (!m) {
            m = new QNetworkAccessManager(context);
            m->setCookieJar(new NoCookies(m));
        }
        return *m;
    }
};

QtHttpTransport::QtHttpTransport() = default;

QtHttpTransport::~QtHttpTransport() {
    std::vector<std::shared_ptr<Host>> hosts;
    {
        const std::lock_guard lock(mutex_);
        current_.reset();
        for (const auto& host : hosts_)
            if (!host->setAside)
                setAside(host);
        hosts.swap(hosts_);
    }
    // A manager may wait here for Qt's HTTP thread behind it (at most 5 s, Qt's own bound).
    for (const auto& host : hosts)
        host->thread.wait();
}

void QtHttpTransport::setAside(const std::shared_ptr<Host>& host) {
    host->setAside = true;
    if (current_ == host)
        current_.reset();
    if (host->active > 0)
        return; // the last exchange's end finishes it
    // The manager goes on its own thread, then the thread ends.
    QMetaObject::invokeMethod(
        host->context,
        [context = host->context] {
            delete context;
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
}

HttpResponse QtHttpTransport::send(const HttpRequest& request) {
    std::shared_ptr<Host> host;
    {
        const std::lock_guard lock(mutex_);
        // Threads of managers set aside that have ended are joined.
        std::erase_if(hosts_, [](const auto& h) { return h->setAside && h->thread.isFinished(); });
        if (!current_) {
            current_ = std::make_shared<Host>();
            hosts_.push_back(current_);
        }
        host = current_;
        ++host->active;
    }
    HttpResponse out;
    bool cutOff = false;
    QSemaphore ended;
    QMetaObject::invokeMethod(
        host->context,
        [&host, &request, &out, &ended, &cutOff] {
            new Exchange(host->manager(), request, out, [&ended, &cutOff](bool wasCutOff) {
                cutOff = wasCutOff;
                ended.release();
            });
        },
        Qt::QueuedConnection);
    if (request.whileWaiting) {
        while (!ended.tryAcquire(1, kWaitingBeatMs))
            request.whileWaiting();
    } else {
        ended.acquire();
    }
    {
        const std::lock_guard lock(mutex_);
        --host->active;
        if (cutOff || host->setAside)
            setAside(host);
    }
    return out;
}

} // namespace qv
