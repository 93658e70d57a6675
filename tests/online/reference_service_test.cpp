// The reference service as a small site runs it: hostile bodies, slow clients, its log and its
// memory of acknowledged replies. Everything over loopback, each case bounded in time.
#include "online/service_wire.h"
#include "reference_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain blocking TCP connection to the service, closed with its scope.
class Connection {
public:
    // If socket fails, fd_ is -1 and connect fails too, so connected() covers both failures.
    explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return connected_; }
    // Sends what the peer takes; stops when it no longer reads or has closed.
    void send(const QByteArray& bytes) {
        qsizetype done = 0;
        while (done < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            // Each wait for room to write lasts at most 2 s. A service that stops reading
            // therefore ends the send early instead of hanging the test.
            if (::poll(&p, 1, 2000) <= 0)
                return;
            const ssize_t n =
                ::send(fd_, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }
    // Everything until the service closes, or nothing more within `wait`.
    QByteArray readToEnd(std::chrono::milliseconds wait = 5000ms) {
        QByteArray out;
        // One deadline covers the whole read. Each poll waits only for the time left, so a
        // trickling answer cannot extend it. closed_ is set only when recv reports end or error,
        // which tells a hang-up apart from silence.
        const auto end = Clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return out;
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return out;
            }
            out.append(buf, n);
        }
    }
    bool closedByService() const { return closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

// Takes the three digits at offset 9, so "HTTP/1.1 413 ..." gives 413. Any other start gives 0,
// which matches no expected status.
int statusOf(const QByteArray& answer) {
    // "HTTP/1.1 200 OK"
    return answer.startsWith("HTTP/1.") ? answer.mid(9, 3).toInt() : 0;
}

QByteArray bodyOf(const QByteArray& answer) {
    const qsizetype at = answer.indexOf("\r\n\r\n");
    return at < 0 ? QByteArray() : answer.mid(at + 4);
}

// Content-Length is body's byte count. Each header line must end in its own CRLF, since only the
// blank line is added after the headers.
QByteArray post(const QByteArray& body, const QByteArray& headers = {}) {
    return "POST /api/zelt/idcard/query.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + headers + "\r\n" + body;
}

QByteArray query(const QString& action, const QString& uid, const QString& advice = {}) {
    return QJsonDocument(QJsonObject{{"appname", "pelmora"},
                                     {"action", action},
                                     {"cmpcnt", "0"},
                                     {"advice", advice},
                                     {"uid", uid}})
        .toJson(QJsonDocument::Compact);
}

// One request, the whole answer.
QByteArray exchange(int port, const QByteArray& request) {
    Connection c(port);
    if (!c.connected())
        return {};
    c.send(request);
    return c.readToEnd();
}

// Expects a 200 answer. A body that is not a JSON object gives an empty object, whose fields read
// as empty strings.
QJsonObject answerTo(int port, const QString& action, const QString& uid) {
    const QByteArray answer = exchange(port, post(query(action, uid)));
    EXPECT_EQ(statusOf(answer), 200) << answer.left(200).toStdString();
    return QJsonDocument::fromJson(bodyOf(answer)).object();
}

const QString kUid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

// nested(3) is "[[[]]]", 2 * depth bytes, so nested(100000) gives 200,000 bytes.
QByteArray nested(int depth) {
    return QByteArray(depth, '[') + QByteArray(depth, ']');
}

TEST(ReferenceServiceTest, HostileRequestsAreRefusedAndTheServiceStaysUp) {
    // With emsg set to an empty string, every follow-up regist can check that the service still
    // answers as configured.
    ReferenceService svc(QJsonObject{{"emsg", ""}});
    ASSERT_GT(svc.port(), 0);
    // 50 chunks of 0x1000 = 4096 bytes make 204,800 bytes of chunked body.
    QByteArray chunked = "POST /api/zelt/idcard/query.php HTTP/1.1\r\nHost: x\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 50; ++i)
        chunked += "1000\r\n" + QByteArray(0x1000, 'a') + "\r\n";
    chunked += "0\r\n\r\n";
    QByteArray manyHeaders = "POST /api/zelt/idcard/query.php HTTP/1.1\r\nHost: x\r\n";
    // Each filler line is 53 to 57 bytes, so the 2000 lines add about 110 KB of headers in front
    // of a 2-byte body.
    for (int i = 0; i < 2000; ++i)
        manyHeaders += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(40, 'x') + "\r\n";
    manyHeaders += "Content-Length: 2\r\n\r\n{}";

    // The 300 MB case announces its length but sends only a few bytes, so its 413 must come from
    // the header alone.
    const struct {
        const char* what;
        QByteArray request;
        int status;
    } cases[] = {
        {"100,000 nested brackets in a member (200 KB)",
         post(R"({"action":"regist","emsg":)" + nested(100000) + R"(,"uid":"A"})"), 413},
        {"uid nested 30,000 deep within the size bound",
         post(R"({"action":"regist","uid":)" + nested(30000) + "}"), 400},
        {"uid an object", post(R"({"action":"regist","uid":{"a":{"b":1}}})"), 400},
        {"action an array", post(R"({"action":["regist"],"uid":"A"})"), 400},
        {"action true", post(R"({"action":true,"uid":"A"})"), 400},
        {"uid null", post(R"({"action":"regist","uid":null})"), 400},
        {"uid longer than a machine id", post(query("regist", QString(65, 'A'))), 400},
        {"no uid", post(R"({"action":"regist"})"), 400},
        {"not JSON", post("<xml/>"), 400},
        {"a JSON array", post(R"([{"action":"regist","uid":"A"}])"), 400},
        {"not UTF-8", post("{\"action\":\"regist\",\"uid\":\"\xff\xfe\"}"), 400},
        {"a body compressed", post(QByteArray(64, '\0'), "Content-Encoding: gzip\r\n"), 415},
        {"a length of 300 MB announced",
         "POST /api/zelt/idcard/query.php HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n"
         "{\"action\":",
         413},
        {"200 KB in chunks", chunked, 400},
        {"2,000 header lines", manyHeaders, 400},
    };
    // After each hostile request, a normal regist must still get its answer. A request that
    // crashed or wedged the service fails there, not only in its own check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray answer = exchange(svc.port(), c.request);
        EXPECT_EQ(statusOf(answer), c.status) << answer.left(200).toStdString();
        // Still up and answering.
        EXPECT_EQ(answerTo(svc.port(), "regist", kUid)["emsg"].toString(), "");
    }
    // A number is a text too.
    EXPECT_EQ(statusOf(exchange(svc.port(), post(R"({"action":"regist","uid":12345})"))), 200);

    // No line of the log is larger than a bounded body makes it.
    QFile log(svc.logPath());
    // With each line held under 600 KB, a line that logged a body as large as the 300 MB
    // announcement would fail.
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    while (!log.atEnd())
        EXPECT_LT(log.readLine().size(), 600 * 1024);
}

// Clients that send a byte every 3 s occupy a connection each, but only until the request's time
// is up; a station's query meanwhile is answered at once, and even with fewer workers than slow
// clients it waits no longer than that time.
TEST(ReferenceServiceTest, SlowClientsCannotStarveAQuery) {
    // Twelve slow clients outnumber the workers in the two-worker case. There the query may have
    // to wait until a slow request's 3 s run out.
    constexpr int kSlowClients = 12;
    constexpr auto kRequestTime = 3s;
    const struct {
        const char* what;
        QStringList options;
        std::chrono::milliseconds bound;
    } cases[] = {
        {"default workers", {}, 1000ms},
        {"two workers", {"--threads", "2"}, kRequestTime + 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReferenceService svc(QJsonObject{{"emsg", ""}},
                             QStringList{"--request-time", "3"} + c.options);
        ASSERT_GT(svc.port(), 0);
        const QByteArray slowRequest = post(query("regist", kUid));
        std::vector<std::unique_ptr<Connection>> slow;
        const auto started = Clock::now();
        for (int i = 0; i < kSlowClients; ++i) {
            slow.push_back(std::make_unique<Connection>(svc.port()));
            // Each slow client sends only the first byte of a valid request, so its head never
            // completes.
            slow.back()->send(slowRequest.left(1));
        }
        // The pause gives the service time to accept all twelve connections before the query is
        // timed.
        std::this_thread::sleep_for(200ms);

        const auto asked = Clock::now();
        const QByteArray answer = exchange(svc.port(), post(query("regist", kUid)));
        const auto took = Clock::now() - asked;
        EXPECT_EQ(statusOf(answer), 200);
        EXPECT_LT(took, c.bound)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

        // A byte every 3 s until the service hangs up; it must, soon after the request's time.
        int sent = 1;
        // Byte number sent goes to each open client once sent * 3 s have passed since start, so
        // the second byte goes at 3 s and the third at 6 s. The loop ends when all clients are
        // closed or after 7 s.
        while (Clock::now() - started < kRequestTime + 4s) {
            bool open = false;
            for (auto& s : slow) {
                if (s->closedByService())
                    continue;
                // A 10 ms read drains any answer and notices a hang-up.
                s->readToEnd(10ms);
                if (!s->closedByService()) {
                    open = true;
                    if (Clock::now() - started >= sent * 3s)
                        s->send(slowRequest.mid(sent, 1));
                }
            }
            if (Clock::now() - started >= sent * 3s)
                ++sent;
            if (!open)
                break;
            std::this_thread::sleep_for(100ms);
        }
        for (auto& s : slow)
            EXPECT_TRUE(s->closedByService());
        // Every slow client must be closed within 5 s of the first connection, which is sooner
        // than the loop's 7 s limit.
        EXPECT_LT(Clock::now() - started, kRequestTime + 2s);
    }
}

TEST(ReferenceServiceTest, LogIsPrivateAndRotated) {
    QTemporaryDir dir;
    const QString log = dir.filePath("requests.jsonl");
    {
        // A log left readable by everyone is closed at the next request.
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}\n");
        f.close();
        ::chmod(QFile::encodeName(log).constData(), 0644);
    }
    ReferenceService svc(QJsonObject{{"emsg", ""}}, {"--log", log, "--log-size", "4096"});
    ASSERT_GT(svc.port(), 0);
    // 300 copies of a character that takes 3 bytes in UTF-8 give 900 bytes of advice per request.
    // Twenty requests, 18,000 bytes of advice in all, exceed 4 * 4096 = 16,384 bytes.
    const QString advice(300, QChar(u'留'));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(statusOf(exchange(svc.port(), post(query("advise", kUid, advice)))), 200);

    // The current log and its .1 to .3 files must each exist with mode 0600 and at most 8 KB. A .4
    // file must not exist.
    QStringList files{log};
    for (int i = 1; i <= 4; ++i)
        files << log + "." + QString::number(i);
    for (const QString& f : files.first(4)) {
        SCOPED_TRACE(f.toStdString());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(f).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // One line may pass the size, never two.
        EXPECT_LE(st.st_size, 4096 + 4 * 1024);
    }
    EXPECT_FALSE(QFile::exists(files.last())) << "only three older files are kept";
}

TEST(ReferenceServiceTest, AcknowledgementsSurviveARestartAndAreBounded) {
    QTemporaryDir dir;
    const QString state = dir.filePath("acknowledged.json");
    const QStringList options{"--state", state, "--max-machines", "3"};
    const QJsonObject config{{"adv_reply", "您好，已处理。"}};
    // a and b differ from kUid only in their first character, giving two distinct uids of valid
    // length.
    const QString a = "A" + kUid.mid(1), b = "B" + kUid.mid(1);
    {
        ReferenceService svc(config, options);
        ASSERT_GT(svc.port(), 0);
        // The first regist gets the configured reply. After advfb, the same machine gets an empty
        // reply.
        EXPECT_EQ(answerTo(svc.port(), "regist", a)["adv_reply"].toString(), "您好，已处理。");
        answerTo(svc.port(), "advfb", a);
        EXPECT_EQ(answerTo(svc.port(), "regist", a)["adv_reply"].toString(), "");
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(state).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        // The same state file is reused, so the new process must still know that a acknowledged,
        // while b, never acknowledged, still gets the reply.
        ReferenceService svc(config, options);
        ASSERT_GT(svc.port(), 0);
        EXPECT_EQ(answerTo(svc.port(), "regist", a)["adv_reply"].toString(), "")
            << "the acknowledgement was lost with the restart";
        EXPECT_EQ(answerTo(svc.port(), "regist", b)["adv_reply"].toString(), "您好，已处理。");

        // Beyond the bound the machine heard from longest ago is forgotten, not the file grown.
        for (const char* uid : {"C", "D", "E"})
            answerTo(svc.port(), "advfb", uid);
        // With --max-machines 3, acknowledging C, D and E drops a, which was acknowledged first. E
        // still gets nothing, while a gets the reply again.
        EXPECT_EQ(answerTo(svc.port(), "regist", "E")["adv_reply"].toString(), "");
        EXPECT_EQ(answerTo(svc.port(), "regist", a)["adv_reply"].toString(), "您好，已处理。");
        QFile f(state);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(f.readAll())["machines"].toObject().size(), 3);

        // A new reply goes to every station again.
        QJsonObject changed = config;
        changed["adv_reply"] = "新的答复";
        // writeConfig takes effect without a restart. E acknowledged the old text, yet it now
        // receives the new one.
        svc.writeConfig(changed);
        EXPECT_EQ(answerTo(svc.port(), "regist", "E")["adv_reply"].toString(), "新的答复");
    }
}

// The service forms the key from the key text as the station does: GBK bytes of each character
// ("?" where GBK has none), zero-padded, the first 16 taken.
TEST(ReferenceServiceTest, NonAsciiKeyGivesTheStationsKeyBytes) {
    // The emoji has no GBK form. The ten-character key gives 20 GBK bytes, more than the 16 taken.
    for (const QString& key : {QStringLiteral("密钥k3y"), QStringLiteral("钥😀é€Ω"),
                               QStringLiteral("一二三四五六七八九十")}) {
        SCOPED_TRACE(key.toStdString());
        const QString url = QStringLiteral("http://127.0.0.1/files/组件.zip");
        ReferenceService svc(QJsonObject{{"dll_url", url}, {"key", key}});
        ASSERT_GT(svc.port(), 0);
        const QString text = answerTo(svc.port(), "dllupdate", kUid)["dll_url"].toString();
        // A failed decipher shows as "(none)", so the mismatch message reveals whether deciphering
        // failed outright or produced a different URL.
        EXPECT_EQ(decipherComponentUrl(text, componentKeyBytes(key)).value_or("(none)"),
                  reduceToGbk(url));
    }
}

} // namespace
} // namespace qv::test
