// Answers a hostile or broken service could send: none may end, freeze or fool the station.

#include "online/qt_http_transport.h"
#include "online/service_client.h"
#include "online/service_wire.h"
#include "raw_http_server.h"
#include "support/scripted_prompter.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class BodyTransport final : public HttpTransport {
public:
    QByteArray body;
    HttpResponse send(const HttpRequest&) override {
        HttpResponse r;
        r.status = 200;
        r.body = body;
        return r;
    }
};

struct Station {
    ScriptedPrompter prompter;
    ServiceState service;
    int64_t count = 0;
    QString machineId = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    ServiceSettings settings;

    explicit Station(const QString& baseUrl = QStringLiteral("http://127.0.0.1:1")) {
        settings.baseUrl = QUrl(baseUrl);
        settings.componentKey =
            componentKeyBytes(QString::fromLatin1(ServiceSettings::kDefaultKey));
        service.ServiceMessage = "earlier";
    }
    bool query(HttpTransport& transport) {
        return ServiceClient({transport, prompter, service, count, machineId, nullptr}, settings)
            .QueryService(QStringLiteral("regist"));
    }
};

QByteArray nested(const QByteArray& open, const QByteArray& inner, const QByteArray& close,
                  int depth) {
    return open.repeated(depth) + inner + close.repeated(depth);
}

// Values a member cannot hold: the answer is refused as malformed (the general error report of
// the asking operation); members before the faulty one stay taken, nothing is dumped or walked.
TEST(HostileAnswer, MembersOtherThanTextOrNumber) {
    struct Case {
        const char* name;
        QByteArray body;
        QString messageAfter;
    };
    const std::vector<Case> cases = {
        {"emsg 100,000 arrays deep", "{\"emsg\":" + nested("[", "", "]", 100000) + "}", "earlier"},
        {"emsg an object", R"({"emsg":{"text":"x"}})", "earlier"},
        {"app_url an array", R"({"emsg":"m","app_ver":"0","app_url":["http://x/"]})", "m"},
        {"adv_reply a truth value", R"({"emsg":"m","adv_reply":true})", "m"},
        {"an ignored member 100,000 objects deep",
         R"({"emsg":"m","x":)" + nested(R"({"a":)", "0", "}", 100000) + "}", "earlier"},
    };
    for (const Case& c : cases) {
        BodyTransport transport;
        transport.body = c.body;
        Station st;
        EXPECT_THROW(st.query(transport), ServiceAnswerError) << c.name;
        EXPECT_EQ(st.service.ServiceMessage, c.messageAfter) << c.name;
        EXPECT_TRUE(st.service.AppUpdateUrl.isEmpty()) << c.name;
        EXPECT_TRUE(st.service.FeedbackReply.isEmpty()) << c.name;
        EXPECT_FALSE(st.service.queryInFlight) << c.name;
        EXPECT_TRUE(st.prompter.shown.isEmpty()) << c.name;
    }
}

QByteArray okHead(const QByteArray& more = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close" +
           (more.isEmpty() ? QByteArray() : "\r\n" + more);
}

// What the wire brings: every case is a transfer failure ("网络通信故障！") within the time-out,
// whatever the size or pace of the answer, and the service state stays as it was.
TEST(HostileAnswer, OnTheWire) {
    // Would be taken if it were reached: the redirects' target.
    RawHttpServer elsewhere([](const QByteArray&) {
        return RawHttpServer::Answer(okHead(), R"({"emsg":"elsewhere","app_url":"http://x/"})");
    });
    const QByteArray answer = R"({"emsg":"taken","app_url":"http://evil/app.zip"})";
    const QByteArray mib(1024 * 1024, ' ');
    const QByteArray length100 =
        "Content-Length: " + QByteArray::number(100 * mib.size() + answer.size());
    const QByteArray target = elsewhere.baseUrl().toLatin1() + "/api/zelt/idcard/query.php";
    struct Case {
        const char* name;
        RawHttpServer::Answer answer;
        std::chrono::milliseconds timeout;
    };
    const std::vector<Case> cases = {
        {"100 MB with its length", RawHttpServer::Answer(okHead(length100), mib, 100, answer),
         5000ms},
        {"100 MB until the connection closes", RawHttpServer::Answer(okHead(), mib, 100, answer),
         5000ms},
        {"64 KB and one byte, 4 KB at a time",
         RawHttpServer::Answer(okHead(), QByteArray(64 * 1024 + 1 - answer.size(), ' '), 1, answer,
                               4096, 1ms),
         5000ms},
        {"307 to another origin",
         RawHttpServer::Answer("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
                               "\r\nContent-Length: 0\r\nConnection: close"),
         5000ms},
        {"302 to another origin",
         RawHttpServer::Answer("HTTP/1.1 302 Found\r\nLocation: " + target +
                               "\r\nContent-Length: 0\r\nConnection: close"),
         5000ms},
    };
    for (const Case& c : cases) {
        RawHttpServer hostile([&](const QByteArray&) { return c.answer; });
        Station st(hostile.baseUrl());
        st.settings.timeout = c.timeout;
        QtHttpTransport transport;
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(st.query(transport)) << c.name;
        EXPECT_LT(t.elapsed(), c.timeout.count() + 1000) << c.name;
        EXPECT_EQ(st.prompter.texts(), QStringList{"网络通信故障！"}) << c.name;
        EXPECT_EQ(st.service.ServiceMessage, "earlier") << c.name;
        EXPECT_TRUE(st.service.AppUpdateUrl.isEmpty()) << c.name;
        EXPECT_EQ(hostile.requests().size(), 1) << c.name;
    }
    // The query's body (machine id, the operator's feedback) never went elsewhere.
    EXPECT_TRUE(elsewhere.requests().isEmpty());
}

// Bytes that come slowly end at the time-out, however they come: the whole exchange is bounded.
TEST(HostileAnswer, PacedAnswersEndAtTheTimeOut) {
    struct Case {
        const char* name;
        RawHttpServer::Answer answer;
    };
    const std::vector<Case> cases = {
        {"a byte every 50 ms",
         RawHttpServer::Answer(okHead("Content-Length: 1000"), " ", 1000, {}, 1, 50ms)},
        {"a chunk every 200 ms", RawHttpServer::Answer(okHead("Transfer-Encoding: chunked"),
                                                       "1\r\n \r\n", -1, {}, 0, 200ms)},
        {"headers a byte every 50 ms",
         RawHttpServer::Answer({}, "HTTP/1.1 200 OK\r\nX: " + QByteArray(100000, 'x'), 1, {}, 1,
                               50ms)},
        // Qt's HTTP thread is busy parsing them and takes the abort late.
        {"tiny chunks at full speed",
         RawHttpServer::Answer(okHead("Transfer-Encoding: chunked"),
                               QByteArray("1\r\n \r\n").repeated(10000), -1, {}, 0)},
    };
    for (const Case& c : cases) {
        RawHttpServer slow([&](const QByteArray&) { return c.answer; });
        Station st(slow.baseUrl());
        st.settings.timeout = 1500ms;
        QtHttpTransport transport;
        QElapsedTimer t;
        t.start();
        EXPECT_FALSE(st.query(transport)) << c.name;
        EXPECT_GE(t.elapsed(), 1400) << c.name;
        EXPECT_LT(t.elapsed(), 2500) << c.name;
        EXPECT_EQ(st.prompter.texts(), QStringList{"网络通信故障！"}) << c.name;
    }
}

// The station keeps one transport for its run: an answer cut off at the time-out while its bytes
// still pour in must not hold up the next query.
TEST(HostileAnswer, TheNextQueryIsServedAfterAFloodCutOffAtTheTimeOut) {
    RawHttpServer flood([](const QByteArray&) {
        return RawHttpServer::Answer(okHead("Transfer-Encoding: chunked"),
                                     QByteArray("1\r\n \r\n").repeated(10000), -1, {}, 0);
    });
    RawHttpServer svc([](const QByteArray&) {
        return RawHttpServer::Answer(okHead(), R"({"emsg":"next","app_ver":"12"})");
    });
    QtHttpTransport transport;
    Station cut(flood.baseUrl());
    cut.settings.timeout = 1500ms;
    EXPECT_FALSE(cut.query(transport));
    Station next(svc.baseUrl());
    next.settings.timeout = 5000ms;
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(next.query(transport)) << next.prompter.texts().join('|').toStdString();
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_EQ(next.service.ServiceMessage, "next");
}

// The safe standard kept: a redirect within the service's own origin is followed, request and
// all, and its answer taken.
TEST(HostileAnswer, RedirectWithinTheOriginIsFollowed) {
    RawHttpServer svc([](const QByteArray& request) {
        if (request.startsWith("POST /moved "))
            return RawHttpServer::Answer(okHead(), R"({"emsg":"moved","app_ver":"12"})");
        return RawHttpServer::Answer(
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /moved\r\nContent-Length: 0\r\n"
            "Connection: close");
    });
    Station st(svc.baseUrl());
    QtHttpTransport transport;
    EXPECT_TRUE(st.query(transport));
    EXPECT_EQ(st.service.ServiceMessage, "moved");
    EXPECT_EQ(st.service.OfferedAppVersion, 12);
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(requests[1].endsWith(QByteArray(R"("uid":"0123456789ABCDEF0123456789ABCDEF"})")));
}

} // namespace
} // namespace qv::test
