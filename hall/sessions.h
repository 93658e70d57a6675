#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv::hall {

using SteadyClock = std::chrono::steady_clock;
using Now = std::function<SteadyClock::time_point()>;

// 32 random bytes from the system's generator, as hex.
std::string randomToken();
// Compares in time independent of where the texts differ.
bool sameToken(const std::string& a, const std::string& b);

// The signed-in supervisors. A session ends when its idle time has passed without a request
// that counts as activity, when it reaches its longest life, or at sign-out.
class SessionStore {
public:
    struct Session {
        std::string login;
        std::string formToken; // the anti-forgery token of the sign-out form
        SteadyClock::time_point opened, lastActive;
    };
    SessionStore(std::chrono::seconds idle, std::chrono::seconds longest,
                 Now now = SteadyClock::now);

    // A new session; returns its token (the cookie's value).
    std::string open(const std::string& login);
    // The live session of a token; touch counts the request as the supervisor's activity.
    std::optional<Session> find(const std::string& token, bool touch);
    void close(const std::string& token);

private:
    std::chrono::seconds idle_, longest_;
    Now now_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;
    void dropExpired(SteadyClock::time_point now);
};

// A bound on failed sign-ins per address: after maxFailures within the window, the address is
// refused until the window since its last failure has passed.
class SignInLimiter {
public:
    SignInLimiter(int maxFailures, std::chrono::seconds window, Now now = SteadyClock::now);
    bool allowed(const std::string& address);
    void failed(const std::string& address);
    void succeeded(const std::string& address);

private:
    struct Record {
        int failures = 0;
        SteadyClock::time_point last;
    };
    int maxFailures_;
    std::chrono::seconds window_;
    Now now_;
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

} // namespace qv::hall
