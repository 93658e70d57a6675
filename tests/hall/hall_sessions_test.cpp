#include "hall_data.h"
#include "hall_server.h"
#include "sessions.h"

#include <gtest/gtest.h>
#include <set>

namespace qv::hall {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    SteadyClock::time_point t{};
    Now now() {
        return [this] { return t; };
    }
};

TEST(HallSessionsTest, SessionEndsWhenIdleAtItsLongestLifeAndAtSignOut) {
    FakeClock clock;
    SessionStore store(30min, 12h, clock.now());
    const std::string a = store.open("boss");
    const std::string b = store.open("boss");
    EXPECT_NE(a, b);
    ASSERT_TRUE(store.find(a, false));
    EXPECT_EQ(store.find(a, false)->login, "boss");
    EXPECT_NE(store.find(a, false)->formToken, store.find(b, false)->formToken);
    EXPECT_FALSE(store.find("", true));
    EXPECT_FALSE(store.find(a + "0", true));

    // Activity keeps a session; background requests (touch false) do not.
    clock.t += 20min;
    EXPECT_TRUE(store.find(a, true));
    clock.t += 20min;
    EXPECT_TRUE(store.find(a, false));
    EXPECT_FALSE(store.find(b, false)); // idle 40 min
    clock.t += 10min;
    EXPECT_FALSE(store.find(a, false)); // 30 min since its last activity

    const std::string c = store.open("boss");
    for (int i = 0; i < 30; ++i) {
        clock.t += 25min;
        if (i < 28) {
            ASSERT_TRUE(store.find(c, true)) << i;
        }
    }
    EXPECT_FALSE(store.find(c, true)); // past 12 h however active

    const std::string d = store.open("boss");
    store.close(d);
    EXPECT_FALSE(store.find(d, true));
}

TEST(HallSessionsTest, FailedSignInsAreBoundedPerAddress) {
    FakeClock clock;
    SignInLimiter limiter(3, 15min, clock.now());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.allowed("10.0.0.1"));
        limiter.failed("10.0.0.1");
    }
    EXPECT_FALSE(limiter.allowed("10.0.0.1"));
    EXPECT_TRUE(limiter.allowed("10.0.0.2")); // another address is not held
    clock.t += 14min;
    EXPECT_FALSE(limiter.allowed("10.0.0.1"));
    clock.t += 1min;
    EXPECT_TRUE(limiter.allowed("10.0.0.1"));
    limiter.failed("10.0.0.1");
    limiter.failed("10.0.0.1");
    limiter.succeeded("10.0.0.1"); // a success clears the count
    limiter.failed("10.0.0.1");
    limiter.failed("10.0.0.1");
    EXPECT_TRUE(limiter.allowed("10.0.0.1"));
}

TEST(HallSessionsTest, TokensAreRandomAndComparedWhole) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string t = randomToken();
        EXPECT_EQ(t.size(), 64U);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 100U);
    const std::string t = randomToken();
    EXPECT_TRUE(sameToken(t, t));
    EXPECT_FALSE(sameToken(t, t.substr(0, 63)));
    EXPECT_FALSE(sameToken(t, t.substr(0, 63) + (t.back() == 'a' ? "b" : "a")));
    EXPECT_FALSE(sameToken("", ""));
}

TEST(HallSessionsTest, SupervisorConnectionTakesTheHallAddressWithAnotherLogin) {
    struct Case {
        const char* url;
        const char* login;
        const char* want;
    };
    const Case cases[] = {
        {"postgresql://hallview:secret@10.1.2.3:5433/quorvant?sslmode=require", "boss",
         "dbname='quorvant' host='10.1.2.3' port='5433' sslmode='require' passfile=/dev/null "
         "user='boss'"},
        {"host=/run/pg dbname=quorvant user=hallview password=x", "o'brien\\",
         "dbname='quorvant' host='/run/pg' passfile=/dev/null user='o\\'brien\\\\'"},
    };
    for (const Case& c : cases) {
        const QString got = conninfoAs(QString::fromUtf8(c.url), QString::fromUtf8(c.login));
        // The keywords libpq lists come in its own order; compare them as a set.
        QStringList want = QString::fromUtf8(c.want).split(QLatin1Char(' '));
        QStringList have = got.split(QLatin1Char(' '));
        want.sort();
        have.sort();
        EXPECT_EQ(have, want) << got.toStdString();
        EXPECT_FALSE(got.contains(QStringLiteral("secret")));
    }
    EXPECT_EQ(htmlEscaped("<img src=x onerror=\"a('&')\">"),
              "&lt;img src=x onerror=&quot;a(&#39;&amp;&#39;)&quot;&gt;");
}

} // namespace
} // namespace qv::hall
