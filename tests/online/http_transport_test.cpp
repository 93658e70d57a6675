#include "online/qt_http_transport.h"
#include "reference_service.h"

#include <QRandomGenerator>
#include <atomic>

namespace qv::test {
namespace {

QByteArray someBytes(int size) {
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(42);
    for (char& c : b)
        c = char(gen.bounded(256));
    return b;
}

struct Download {
    QByteArray received;
    qint64 firstTotal = -2; // as announced before the end
    qint64 lastReceived = 0;
    int pieces = 0;
    HttpResponse response;
};

Download fetch(const QString& url, std::function<bool()> abort = {}) {
    Download d;
    HttpRequest r;
    r.url = QUrl(url);
    r.sink = [&](const QByteArray& piece) {
        ++d.pieces;
        d.received += piece;
        return true;
    };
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
    const QByteArray file = someBytes(3 * 1024 * 1024 + 17);
    struct Case {
        const char* name;
        QString mode;
        bool complete;
        qint64 total;
    };
    for (const Case& c : std::vector<Case>{{"with length", "", true, file.size()},
                                           {"without length", "no-length", true, -1},
                                           {"cut off halfway", "cut-off", false, file.size()}}) {
        ReferenceService svc(QJsonObject{{"misbehave", QJsonObject{{"download", c.mode}}}});
        svc.writeFile("dllskd.zip", file);
        const Download d = fetch(svc.baseUrl() + "/files/dllskd.zip");
        EXPECT_EQ(d.response.transferred(), c.complete) << c.name << d.response.error.toStdString();
        EXPECT_EQ(d.response.status, 200) << c.name;
        EXPECT_TRUE(d.response.body.isEmpty()) << c.name; // the sink took it
        if (c.complete)
            EXPECT_EQ(d.received, file) << c.name;
        else
            EXPECT_LT(d.received.size(), file.size()) << c.name;
        EXPECT_EQ(d.firstTotal, c.total) << c.name;
        EXPECT_EQ(d.lastReceived, d.received.size()) << c.name;
        EXPECT_EQ(d.response.header("content-length").isEmpty(), c.total < 0) << c.name;
    }
}

TEST(QtHttpTransportTest, AbortMissingFileAndTimeOut) {
    ReferenceService svc;
    svc.writeFile("big.bin", someBytes(32 * 1024 * 1024));
    std::atomic<int> asked{0};
    const Download aborted = fetch(svc.baseUrl() + "/files/big.bin", [&] { return ++asked > 1; });
    EXPECT_TRUE(aborted.response.aborted);
    EXPECT_FALSE(aborted.response.transferred());
    EXPECT_LT(aborted.received.size(), 32 * 1024 * 1024);

    for (const char* name : {"missing.zip", "..%2Fconfig.json"}) {
        const Download missing = fetch(svc.baseUrl() + "/files/" + name);
        EXPECT_TRUE(missing.response.transferred()) << name;
        EXPECT_EQ(missing.response.status, 404) << name;
    }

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

} // namespace
} // namespace qv::test
