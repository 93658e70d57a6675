/*
 * Tests QtHttpTransport against the reference service, which runs as a child process: streamed
 * downloads with and without a length, a download cut off halfway, an abort, 404 answers, a
 * timeout, and caller callbacks that throw. The fetch helper builds one GET request whose sink and
 * progress callbacks fill a Download record, then sends it through a fresh transport. Each test
 * then compares that record with the bytes written into the service's files folder. The service's
 * misbehaviour is chosen through its config object before the request is sent.
 */
#include "online/qt_http_transport.h"
#include "reference_service.h"

#include <QRandomGenerator>
#include <atomic>
#include <stdexcept>

namespace qv::test {
namespace {

// The seed is fixed at 42, so equal sizes give equal bytes. Random content makes any dropped,
// repeated or reordered byte fail the comparison with the written file.
QByteArray someBytes(int size) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : b)
        c = char(gen.bounded(256));
    return b;
}

struct Download {
    QByteArray received;
    // -2 is neither a length nor the -1 that a download without a length reports, so the first
    // progress call can be told apart from later ones.
    qint64 firstTotal = -2; // as announced before the end
    qint64 lastReceived = 0;
    int pieces = 0;
    HttpResponse response;
};

// The callbacks capture d by reference, and d is returned after send. The test therefore relies on
// send not calling them after it returns.
Download fetch(const QString& url, std::function<bool()> abort = {}) {
    Download d;
    HttpRequest r;
    r.url = QUrl(url);
    // The sink never refuses a piece. It appends each piece in arrival order, so received ends up
    // as the whole body.
    r.sink = [&](const QByteArray& piece) {
        ++d.pieces;
        d.received += piece;
        return true;
    };
    // Only the first call sets firstTotal. lastReceived is overwritten on every call and must end
    // equal to the byte count the sink got.
    r.progress = [&](qint64 received, qint64 total) {
        if (d.firstTotal == -2)
            d.firstTotal = total;
        d.lastReceived = received;
    };
    r.abortRequested = std::move(abort);
    QtHttpTransport transport;
    d.response = transport.send(r);
    return d;
}

TEST(QtHttpTransportTest, StreamedDownloads) {
    // 3 * 1024 * 1024 + 17 = 3,145,745 bytes, a size that is not a round multiple.
    const QByteArray file = someBytes(3 * 1024 * 1024 + 17);
    struct Case {
        const char* name;
        QString mode;
        bool complete;
        qint64 total;
    };
    // mode goes into misbehave.download in the service config, and an empty mode means a plain
    // download. complete is what transferred() should report, and total is the first announced
    // length, -1 where no Content-Length is sent.
    for (const Case& c : std::vector<Case>{{"with length", "", true, file.size()},
                                           {"without length", "no-length", true, -1},
                                           {"cut off halfway", "cut-off", false, file.size()}}) {
        ReferenceService svc(QJsonObject{{"misbehave", QJsonObject{{"download", c.mode}}}});
        svc.writeFile("dllskd.zip", file);
        const Download d = fetch(svc.baseUrl() + "/files/dllskd.zip");
        // The cut-off case still has status 200 because the head arrived. Only transferred() tells
        // it apart from a complete download.
        EXPECT_EQ(d.response.transferred(), c.complete) << c.name << d.response.error.toStdString();
        EXPECT_EQ(d.response.status, 200) << c.name;
        EXPECT_TRUE(d.response.body.isEmpty()) << c.name; // the sink took it
        if (c.complete)
            EXPECT_EQ(d.received, file) << c.name;
        else
            EXPECT_LT(d.received.size(), file.size()) << c.name;
        EXPECT_EQ(d.firstTotal, c.total) << c.name;
        EXPECT_EQ(d.lastReceived, d.received.size()) << c.name;
        // The header is missing in exactly the case whose announced total is -1.
        EXPECT_EQ(d.response.header("content-length").isEmpty(), c.total < 0) << c.name;
    }
}

TEST(QtHttpTransportTest, AbortMissingFileAndTimeOut) {
    ReferenceService svc;
    svc.writeFile("big.bin", someBytes(32 * 1024 * 1024));
    std::atomic<int> asked{0};
    // The callback answers false on its first call and true from then on, so the transfer starts
    // and is then stopped. asked is atomic because the callback runs on the transport's network
    // thread.
    const Download aborted = fetch(svc.baseUrl() + "/files/big.bin", [&] { return ++asked > 1; });
    EXPECT_TRUE(aborted.response.aborted);
    EXPECT_FALSE(aborted.response.transferred());
    EXPECT_LT(aborted.received.size(), 32 * 1024 * 1024);

    // %2F encodes a slash, so the second name points outside the files folder. Both names must
    // count as completed exchanges answered with 404, not as transport failures.
    for (const char* name : {"missing.zip", "..%2Fconfig.json"}) {
        const Download missing = fetch(svc.baseUrl() + "/files/" + name);
        EXPECT_TRUE(missing.response.transferred()) << name;
        EXPECT_EQ(missing.response.status, 404) << name;
    }

    // This second service gets --delay 5. The 300 ms timeout must then end the POST with timedOut
    // set rather than wait for the answer.
    ReferenceService slow(QJsonObject{}, {"--delay", "5"});
    HttpRequest r;
    r.method = "POST";
    r.url = QUrl(slow.baseUrl() + "/api/zelt/idcard/query.php");
    r.body = "{}";
    r.timeout = std::chrono::milliseconds(300);
    QtHttpTransport transport;
    const HttpResponse resp = transport.send(r);
    EXPECT_TRUE(resp.timedOut);
    EXPECT_FALSE(resp.transferred());
}

// A callback of the caller that throws on the network thread ends that exchange as a failure
// with the exception's text; the caller is not left waiting and the next exchange goes through.
TEST(QtHttpTransportTest, AThrowingCallbackFailsTheExchangeOnly) {
    ReferenceService svc;
    const QByteArray file = someBytes(1024 * 1024);
    svc.writeFile("a.bin", file);
    // One transport serves both cases and each retry, so a throw must leave it usable.
    QtHttpTransport transport;
    struct Case {
        const char* name;
        bool sinkThrows;
    };
    // The first case throws from the sink and the second from progress. The other callback stays
    // harmless.
    for (const Case& c : std::vector<Case>{{"sink", true}, {"progress", false}}) {
        HttpRequest r;
        r.url = QUrl(svc.baseUrl() + "/files/a.bin");
        r.sink = [&](const QByteArray&) {
            if (c.sinkThrows)
                throw std::runtime_error("disk full");
            return true;
        };
        r.progress = [&](qint64, qint64) {
            if (!c.sinkThrows)
                throw std::runtime_error("disk full");
        };
        const HttpResponse failed = transport.send(r);
        EXPECT_FALSE(failed.transferred()) << c.name;
        EXPECT_TRUE(failed.error.contains("disk full")) << c.name << failed.error.toStdString();

        // A second send with a harmless sink on the same transport must fetch the whole file.
        QByteArray received;
        HttpRequest again;
        again.url = r.url;
        again.sink = [&](const QByteArray& piece) {
            received += piece;
            return true;
        };
        EXPECT_TRUE(transport.send(again).transferred()) << c.name;
        EXPECT_EQ(received, file) << c.name;
    }
}

} // namespace
} // namespace qv::test
