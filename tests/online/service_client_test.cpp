/*
 * Drives ServiceClient end to end to pin down the exact query body, which answer members overwrite
 * the kept ServiceState, and how each failure path behaves. Most tests run against the
 * ReferenceService over a real QtHttpTransport, and some against FakeTransport. Station holds
 * every object a client is built from. Its client() builds a fresh ServiceClient over those same
 * members on each call, so ServiceState and the counter carry from one query to the next within
 * one Station. RecordingWaiting and ScriptedPrompter together show the order of the waiting window
 * and the message boxes. fillEarlier and Snapshot show that a failed query leaves the state as it
 * was.
 */
#include "online/qt_http_transport.h"
#include "online/service_client.h"
#include "online/service_wire.h"
#include "reference_service.h"
#include "support/scripted_prompter.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <functional>
#include <openssl/evp.h>

namespace qv::test {
namespace {

// Fixed 32-character machine id; RequestBytesReachTheServiceExactly builds its expected body tail
// from it, so the Station's machineId and the expected bytes stay in step.
constexpr const char* kUid = "0123456789ABCDEF0123456789ABCDEF";

// Notes when the waiting window opens and closes, and how many boxes were up by then.
class RecordingWaiting final : public WaitingIndicator {
public:
    // Keeps only a reference to the prompter and reads its shown list at the moment each event is
    // recorded.
    explicit RecordingWaiting(const ScriptedPrompter& p) : prompter_(p) {}
    QStringList events;
    // The number after the slash is how many boxes had been shown at that moment, so an event list
    // of show/0 then close/0 on a failing query means the box was raised only after the close.
    void showWaiting() override { events << QStringLiteral("show/%1").arg(prompter_.shown.size()); }
    void closeWaiting() override {
        events << QStringLiteral("close/%1").arg(prompter_.shown.size());
    }

private:
    const ScriptedPrompter& prompter_;
};

class FakeTransport final : public HttpTransport {
public:
    // An unset answer yields a default HttpResponse; each request is appended to sent before
    // answering, so code running inside answer already sees the current request counted.
    std::function<HttpResponse(const HttpRequest&)> answer;
    QList<HttpRequest> sent;
    HttpResponse send(const HttpRequest& request) override {
        sent << request;
        return answer ? answer(request) : HttpResponse{};
    }
};

// Owns the prompter, waiting recorder, state, counter, machine id, network transport and settings
// that each ServiceClient is built from.
struct Station {
    ScriptedPrompter prompter;
    // Declared after prompter because members are initialised in declaration order;
    // RecordingWaiting takes the prompter at construction, so the prompter must already exist.
    RecordingWaiting waiting{prompter};
    ServiceState service;
    int64_t count = 0;
    QString machineId = QString::fromLatin1(kUid);
    QtHttpTransport network;
    ServiceSettings settings;

    explicit Station(const QString& baseUrl = {}) {
        if (!baseUrl.isEmpty())
            settings.baseUrl = QUrl(baseUrl);
        settings.componentKey =
            componentKeyBytes(QString::fromLatin1(ServiceSettings::kDefaultKey));
    }
    // A null transport selects the Station's QtHttpTransport; settings are passed on each call, so
    // a change to settings after the Station is built still reaches the next client.
    ServiceClient client(HttpTransport* transport = nullptr) {
        return ServiceClient(
            {transport ? *transport : network, prompter, service, count, machineId, &waiting},
            settings);
    }
    bool query(const QString& action, HttpTransport* transport = nullptr) {
        return client(transport).QueryService(action);
    }
};

// A null dllUrl leaves dll_url out of the object entirely, so tests can tell an absent dll_url,
// which keeps the earlier address, from a present one.
QJsonObject offers(const QString& appVer, const QString& appUrl, const QJsonValue& dllUrl,
                   const QString& emsg, const QString& reply) {
    QJsonObject o{{"app_ver", appVer}, {"app_url", appUrl}, {"emsg", emsg}, {"adv_reply", reply}};
    if (!dllUrl.isNull())
        o["dll_url"] = dllUrl;
    return o;
}

// ---------------------------------------------------------------- the request on the wire

TEST(ServiceWire, RequestBytesReachTheServiceExactly) {
    // Each case both runs a real query and calls buildQueryBody directly, so the bytes on the wire
    // and the pure builder are held to the same expected text.
    ReferenceService svc;
    struct Case {
        const char* name;
        QString action;
        int64_t count;
        QString advice;
        QByteArray expected;
    };
    // Expected bodies are literal bytes: keys in the order appname, action, cmpcnt, advice, uid,
    // no spaces, and cmpcnt as a quoted decimal string.
    const QByteArray head = "{\"appname\":\"pelmora\",\"action\":";
    const QByteArray tail = QByteArray(",\"uid\":\"") + kUid + "\"}";
    const std::vector<Case> cases = {
        {"no feedback, counter 0", "regist", 0, "",
         head + "\"regist\",\"cmpcnt\":\"0\",\"advice\":\"\"" + tail},
        {"quotation mark and reverse solidus", "advise", 17, "说\"好\" C:\\dir",
         head + "\"advise\",\"cmpcnt\":\"17\",\"advice\":\"说\\\"好\\\" C:\\\\dir\"" + tail},
        {"semicolon already full-width", "advise", 2147483648LL, "意见；建议",
         head + "\"advise\",\"cmpcnt\":\"2147483648\",\"advice\":\"意见；建议\"" + tail},
        {"outside GBK", "dllupdate", 5, "Straße 한 😀 é€",
         head + "\"dllupdate\",\"cmpcnt\":\"5\",\"advice\":\"Stra?e ? ? é€\"" + tail},
        {"control characters", "advfb", 1, QString("a\tb\nc") + QChar(1) + QChar(0x1f),
         head + "\"advfb\",\"cmpcnt\":\"1\",\"advice\":\"a\\tb\\nc\\u0001\\u001f\"" + tail},
    };
    for (const Case& c : cases) {
        // A new Station per case starts from a default state, so only count and FeedbackText
        // differ between cases.
        Station st(svc.baseUrl());
        st.count = c.count;
        st.service.FeedbackText = c.advice;
        EXPECT_TRUE(st.query(c.action)) << c.name;
        EXPECT_EQ(svc.lastBody(), c.expected) << c.name;
        EXPECT_EQ(buildQueryBody(c.action, c.count, c.advice, st.machineId), c.expected) << c.name;
    }
    // The size check shows exactly one request per case reached the service; method, path and time
    // stamp are checked on the first one only.
    const auto log = svc.requests();
    ASSERT_EQ(log.size(), qsizetype(cases.size()));
    EXPECT_EQ(log[0]["method"].toString(), "POST");
    EXPECT_EQ(log[0]["path"].toString(), "/api/zelt/idcard/query.php");
    EXPECT_FALSE(log[0]["time"].toString().isEmpty());
}

TEST(ServiceWire, FeedbackTravelsWithEveryLaterQuery) {
    ReferenceService svc;
    Station st(svc.baseUrl());
    st.service.FeedbackText = "请增加夜间模式";
    // A successful query does not clear FeedbackText, so the same advice goes out with every
    // action that follows.
    for (const char* action : {"advise", "dllupdate", "advfb"}) {
        ASSERT_TRUE(st.query(action));
        EXPECT_TRUE(QString::fromUtf8(svc.lastBody()).contains("\"advice\":\"请增加夜间模式\""))
            << action;
    }
}

// ---------------------------------------------------------------- the answer and its keeping

TEST(ServiceAnswer, TakenMembersAndTheKeepingRule) {
    // Every offer is set and the message is empty, so the first regist fills all five members and
    // raises no box.
    ReferenceService svc(offers("11", "http://127.0.0.1/files/appexe.zip",
                                "http://127.0.0.1/files/dllskd.zip", "", "已修复"));
    Station st(svc.baseUrl());
    ASSERT_TRUE(st.query("regist"));
    EXPECT_EQ(st.service.OfferedAppVersion, 11);
    EXPECT_EQ(st.service.AppUpdateUrl, "http://127.0.0.1/files/appexe.zip");
    EXPECT_EQ(st.service.ComponentUpdateUrl, "http://127.0.0.1/files/dllskd.zip");
    EXPECT_EQ(st.service.FeedbackReply, "已修复");
    EXPECT_EQ(st.service.ServiceMessage, "");
    EXPECT_TRUE(st.prompter.shown.isEmpty());
    // A successful query opens and closes the waiting window once, with no box up at either
    // moment.
    EXPECT_EQ(st.waiting.events, QStringList({"show/0", "close/0"}));

    // A message replaces the earlier one.
    svc.writeConfig(offers("11", "", QJsonValue(), "服务维护中", ""));
    ASSERT_TRUE(st.query("dllupdate"));
    EXPECT_EQ(st.service.ServiceMessage, "服务维护中");

    // Empty values and version "0" keep every offer and the pending reply; the message empties.
    svc.writeConfig(offers("0", "", QJsonValue(), "", ""));
    ASSERT_TRUE(st.query("dllupdate"));
    // Version 0 counts as no offer, so the 11 from the first answer stays.
    EXPECT_EQ(st.service.OfferedAppVersion, 11);
    EXPECT_EQ(st.service.AppUpdateUrl, "http://127.0.0.1/files/appexe.zip");
    EXPECT_EQ(st.service.ComponentUpdateUrl, "http://127.0.0.1/files/dllskd.zip");
    EXPECT_EQ(st.service.FeedbackReply, "已修复");
    EXPECT_EQ(st.service.ServiceMessage, "");

    // A version written as a JSON number is taken by its written form.
    QJsonObject numeric = offers("", "", QJsonValue(), "", "");
    numeric["app_ver"] = 12;
    svc.writeConfig(numeric);
    ASSERT_TRUE(st.query("regist"));
    EXPECT_EQ(st.service.OfferedAppVersion, 12);
}

TEST(ServiceAnswer, ComponentAddressesTheServiceEnciphers) {
    ReferenceService svc;
    const QString chinese = "http://127.0.0.1:8765/files/组件包/最新版本 dllskd.zip";
    // Lengths 15, 16 and 17 sit on either side of one 16-byte cipher block, the 200-byte address
    // spans many blocks, and the Chinese address carries multi-byte UTF-8 and a space.
    for (const QString& address :
         {QString(""), QString(15, 'a'), QString(16, 'b'), QString(17, 'c'),
          "http://127.0.0.1/" + QString(200 - 17, 'd'), chinese}) {
        svc.writeConfig(offers("0", "", address, "", ""));
        Station st(svc.baseUrl());
        // Seeding a value shows that each deciphered address replaces it, the empty one included,
        // unlike an absent dll_url.
        st.service.ComponentUpdateUrl = "earlier";
        ASSERT_TRUE(st.query("dllupdate"));
        EXPECT_EQ(st.service.ComponentUpdateUrl, address) << address.size();
    }
    // The long case is exactly 200 UTF-8 bytes: a 17-character prefix plus 183 'd's.
    EXPECT_EQ(("http://127.0.0.1/" + QString(200 - 17, 'd')).toUtf8().size(), 200);
}

TEST(ServiceAnswer, ComponentAddressUnderAnotherKeyIsNotTaken) {
    QJsonObject config = offers("0", "", "http://127.0.0.1/files/dllskd.zip", "", "");
    // The service enciphers under a different key, so the address does not decipher with the
    // Station's key; the query still succeeds and the earlier address stays.
    config["key"] = "other-k";
    ReferenceService svc(config);
    Station st(svc.baseUrl());
    st.service.ComponentUpdateUrl = "http://127.0.0.1/earlier.zip";
    EXPECT_TRUE(st.query("dllupdate"));
    EXPECT_EQ(st.service.ComponentUpdateUrl, "http://127.0.0.1/earlier.zip");
}

// AES-128-ECB over whole blocks chosen by the test, padding included, as Base64.
QString rawCipher(const QByteArray& plain, const QByteArray& key) {
    // The caller must pass whole 16-byte blocks; out has one spare block of room and is cut to the
    // bytes actually written.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()), nullptr);
    // Padding is switched off so each case supplies its own padding bytes, valid or not.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray out(plain.size() + 16, '\0');
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(n + tail);
    return QString::fromLatin1(out.toBase64());
}

TEST(ComponentCipher, PaddingIsChecked) {
    // A 7-character key is filled out with nine zero bytes to the 16 bytes AES-128 needs.
    const QByteArray key = componentKeyBytes("Qv7-k3y");
    ASSERT_EQ(key, QByteArray("Qv7-k3y") + QByteArray(9, '\0'));
    const QByteArray body = "http://127.0.0.1/a.zip..."; // 25 bytes, 7 of padding to come
    struct Case {
        const char* name;
        QByteArray padding;
        bool taken;
    };
    // Valid PKCS#7 padding here is seven bytes each equal to 7; a last byte of 0, or above 16 such
    // as 17 or 255, cannot be a count, and a run with one differing byte is refused too.
    for (const Case& c : std::vector<Case>{
             {"proper", QByteArray(7, 7), true},
             {"count 0", QByteArray(6, 7) + QByteArray(1, 0), false},
             {"count 17", QByteArray(6, 7) + QByteArray(1, 17), false},
             {"count 255", QByteArray(6, 7) + QByteArray(1, char(255)), false},
             {"bytes differ", QByteArray(3, 7) + QByteArray(1, 6) + QByteArray(3, 7), false},
         }) {
        const auto out = decipherComponentUrl(rawCipher(body + c.padding, key), key);
        EXPECT_EQ(out.has_value(), c.taken) << c.name;
        // Comparing only when the case expects a value keeps a failing case from dereferencing an
        // empty optional.
        if (c.taken && out) {
            EXPECT_EQ(*out, QString::fromLatin1(body));
        }
    }
    // A whole block of padding is a proper, empty address.
    EXPECT_EQ(decipherComponentUrl(rawCipher(QByteArray(16, 16), key), key), QString(""));
    // Sixteen bytes of 17 claim more padding than one block holds.
    EXPECT_FALSE(decipherComponentUrl(rawCipher(QByteArray(16, 17), key), key));
    // Text that is not Base64, and 15 bytes that are not a whole block, are both refused.
    EXPECT_FALSE(decipherComponentUrl("not base64 !", key));
    EXPECT_FALSE(decipherComponentUrl(QString::fromLatin1(QByteArray(15, 'x').toBase64()), key));
    // A UTF-8 byte-order mark before the address is skipped.
    EXPECT_EQ(decipherComponentUrl(rawCipher("\xEF\xBB\xBFhttp://x/" + QByteArray(4, 4), key), key),
              QString("http://x/"));
}

TEST(ServiceAnswer, BadPaddingKeepsTheEarlierAddressAndTakesTheRest) {
    const QByteArray key = componentKeyBytes("Qv7-k3y");
    // 22 address bytes, nine 10s and a final 0 make two blocks whose last byte is no valid count,
    // so only dll_url is dropped while the other members are taken.
    const QString dll =
        rawCipher("http://127.0.0.1/b.zip" + QByteArray(9, 10) + QByteArray(1, 0), key);
    FakeTransport fake;
    // Answers every request with a fixed status-200 body, so this test needs no reference service.
    fake.answer = [&](const HttpRequest&) {
        HttpResponse r;
        r.status = 200;
        r.body = QStringLiteral(R"({"dll_url":"%1","emsg":"ok","app_ver":"13","app_url":"u",)"
                                R"("adv_reply":"r"})")
                     .arg(dll)
                     .toUtf8();
        return r;
    };
    Station st;
    st.service.ComponentUpdateUrl = "http://127.0.0.1/earlier.zip";
    EXPECT_TRUE(st.query("dllupdate", &fake));
    EXPECT_EQ(st.service.ComponentUpdateUrl, "http://127.0.0.1/earlier.zip");
    EXPECT_EQ(st.service.ServiceMessage, "ok");
    EXPECT_EQ(st.service.OfferedAppVersion, 13);
    EXPECT_EQ(st.service.FeedbackReply, "r");
}

// ---------------------------------------------------------------- failures

struct Snapshot {
    // Compares the six kept answer and feedback fields; queryInFlight is checked on its own.
    ServiceState s;
    bool operator==(const Snapshot& o) const {
        return s.ServiceMessage == o.s.ServiceMessage &&
               s.OfferedAppVersion == o.s.OfferedAppVersion && s.AppUpdateUrl == o.s.AppUpdateUrl &&
               s.ComponentUpdateUrl == o.s.ComponentUpdateUrl &&
               s.FeedbackReply == o.s.FeedbackReply && s.FeedbackText == o.s.FeedbackText;
    }
};

// Every compared field gets a non-default value, so any write by a failing query shows up in the
// Snapshot comparison.
void fillEarlier(ServiceState& s) {
    s.ServiceMessage = "earlier message";
    s.OfferedAppVersion = 11;
    s.AppUpdateUrl = "http://127.0.0.1/app.zip";
    s.ComponentUpdateUrl = "http://127.0.0.1/dll.zip";
    s.FeedbackReply = "earlier reply";
    s.FeedbackText = "earlier text";
}

TEST(ServiceFailure, EveryPathAgainstTheService) {
    ReferenceService svc(offers("15", "http://127.0.0.1/new.zip", "http://127.0.0.1/newdll.zip",
                                "new message", "new reply"));
    // False means QueryService returns false; Throws means it raises ServiceAnswerError.
    enum Outcome { False, Throws };
    struct Case {
        const char* name;
        QString baseUrl;
        QString misbehave;
        Outcome outcome;
        QString box, caption;
        PromptIcon icon;
    };
    const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort());
    // A refused connection, an unresolved name and a 500 status each raise one box; an empty or
    // non-JSON body fails with no box; a JSON array is the only case that throws.
    const std::vector<Case> cases = {
        {"connection refused", refused, "", False, "网络通信故障！", "错误信息",
         PromptIcon::Warning},
        {"name not resolved", "http://quorvant-service.invalid:8765", "", False, "网络通信故障！",
         "错误信息", PromptIcon::Warning},
        {"status 500", svc.baseUrl(), "status-500", False, "网络通信异常！", "错误",
         PromptIcon::Error},
        {"empty body", svc.baseUrl(), "empty", False, "", "", PromptIcon::None},
        {"not JSON", svc.baseUrl(), "not-json", False, "", "", PromptIcon::None},
        {"JSON array", svc.baseUrl(), "array", Throws, "", "", PromptIcon::None},
    };
    for (const Case& c : cases) {
        // The misbehave entry is rewritten per case; an empty string gives the normal answer.
        QJsonObject config = offers("15", "http://127.0.0.1/new.zip", "http://127.0.0.1/newdll.zip",
                                    "new message", "new reply");
        config["misbehave"] = QJsonObject{{"query", c.misbehave}};
        svc.writeConfig(config);
        Station st(c.baseUrl);
        fillEarlier(st.service);
        const Snapshot before{st.service};
        if (c.outcome == Throws) {
            EXPECT_THROW(st.query("regist"), ServiceAnswerError) << c.name;
        } else {
            EXPECT_FALSE(st.query("regist")) << c.name;
        }
        // Even the throwing case leaves the state untouched and queryInFlight cleared.
        EXPECT_TRUE(Snapshot{st.service} == before) << c.name;
        EXPECT_FALSE(st.service.queryInFlight) << c.name;
        if (c.box.isEmpty()) {
            EXPECT_TRUE(st.prompter.shown.isEmpty()) << c.name;
        } else {
            ASSERT_EQ(st.prompter.shown.size(), 1) << c.name;
            EXPECT_EQ(st.prompter.shown[0].text, c.box) << c.name;
            EXPECT_EQ(st.prompter.shown[0].caption, c.caption) << c.name;
            EXPECT_EQ(st.prompter.shown[0].icon, c.icon) << c.name;
        }
        // Every box comes after the waiting window is gone.
        EXPECT_EQ(st.waiting.events, QStringList({"show/0", "close/0"})) << c.name;
    }
}

TEST(ServiceFailure, BadVersionKeepsWhatCameBeforeIt) {
    QJsonObject config = offers("15", "http://127.0.0.1/new.zip", "http://127.0.0.1/newdll.zip",
                                "new message", "new reply");
    config["misbehave"] = QJsonObject{{"query", "bad-app-ver"}};
    ReferenceService svc(config);
    Station st(svc.baseUrl());
    fillEarlier(st.service);
    // try/catch rather than EXPECT_THROW so the error text can be inspected.
    try {
        st.query("regist");
        ADD_FAILURE() << "no error for a bad version";
    } catch (const ServiceAnswerError& e) {
        EXPECT_TRUE(e.text().contains("V1.1")) << e.text().toStdString();
    }
    // dll_url and emsg come before app_ver; app_url and adv_reply after it.
    EXPECT_EQ(st.service.ComponentUpdateUrl, "http://127.0.0.1/newdll.zip");
    EXPECT_EQ(st.service.ServiceMessage, "new message");
    // Still the 11 from fillEarlier, because members after the bad app_ver were not read.
    EXPECT_EQ(st.service.OfferedAppVersion, 11);
    EXPECT_EQ(st.service.AppUpdateUrl, "http://127.0.0.1/app.zip");
    EXPECT_EQ(st.service.FeedbackReply, "earlier reply");
    EXPECT_FALSE(st.service.queryInFlight);
}

TEST(ServiceFailure, SlowAnswerEndsAtTheTimeOut) {
    // The service is started with a delay option so its answer comes after the client's time-out.
    ReferenceService svc(offers("15", "", QJsonValue(), "", ""), {"--delay", "6"});
    Station st(svc.baseUrl());
    // Takes effect because client() passes the settings anew on each call.
    st.settings.timeout = std::chrono::milliseconds(1500);
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(st.query("regist"));
    // The query must end near the time-out: no sooner than 1.4 s and before 2.5 s.
    EXPECT_LT(t.elapsed(), 1500 + 1000);
    EXPECT_GE(t.elapsed(), 1400);
    ASSERT_EQ(st.prompter.texts(), QStringList{"网络通信故障！"});
    // 0 is the fresh ServiceState's value, so nothing from the late answer was taken.
    EXPECT_EQ(st.service.OfferedAppVersion, 0);
    EXPECT_EQ(ServiceSettings{}.timeout, std::chrono::milliseconds(10000));
}

TEST(ServiceFailure, NoSecondQueryInsideTheFirst) {
    FakeTransport fake;
    Station st;
    bool inFlightSeen = false, nestedResult = true;
    // On the first send the answer starts a second query from inside the first, while
    // queryInFlight is still set.
    fake.answer = [&](const HttpRequest&) {
        inFlightSeen = st.service.queryInFlight;
        if (fake.sent.size() == 1)
            nestedResult = st.query("advise", &fake);
        HttpResponse r;
        r.status = 200;
        r.body = R"({"emsg":"","app_ver":"0"})";
        return r;
    };
    EXPECT_TRUE(st.query("regist", &fake));
    EXPECT_TRUE(inFlightSeen);
    // The nested query returns false without sending, so only one request is recorded.
    EXPECT_FALSE(nestedResult);
    EXPECT_EQ(fake.sent.size(), 1);
    EXPECT_FALSE(st.service.queryInFlight);
    // The request as the transport got it: POST, no header of the station's own, the time-out.
    const HttpRequest& r = fake.sent[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.headers.isEmpty());
    EXPECT_EQ(r.url.toString(), "http://127.0.0.1:8765/api/zelt/idcard/query.php");
    EXPECT_EQ(r.timeout, std::chrono::milliseconds(10000));
}

TEST(ServiceClientStartUp, RegistSetsServiceOnline) {
    ReferenceService svc(offers("11", "", QJsonValue(), "", ""));
    Station st(svc.baseUrl());
    // queryAtStartUp sends action regist and records success in ServiceOnline.
    st.client().queryAtStartUp();
    EXPECT_TRUE(st.service.ServiceOnline);
    EXPECT_TRUE(QString::fromUtf8(svc.lastBody()).contains("\"action\":\"regist\""));

    Station off(QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort()));
    // Preset to true so the test shows a failed start-up query clears it.
    off.service.ServiceOnline = true;
    off.client().queryAtStartUp();
    EXPECT_FALSE(off.service.ServiceOnline);
    EXPECT_EQ(off.prompter.texts(), QStringList{"网络通信故障！"});
}

} // namespace
} // namespace qv::test
