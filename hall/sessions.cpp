/*
 * Keeps signed-in sessions keyed by random tokens, each ending idle_ after its last activity or
 * longest_ after it opened, and counts failed sign-ins per address within a window. Expired
 * entries are swept lazily under the object's mutex, on open, find and allowed. The clock comes
 * from the injected now_.
 */
#include "sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace qv::hall {

// 32 random bytes as 64 lowercase hex characters; throws rather than return a weaker token.
std::string randomToken() {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1)
        throw std::runtime_error("no random bytes from the system");
    static const char* const digits = "0123456789abcdef";
    std::string out;
    out.reserve(sizeof raw * 2);
    for (const unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// An empty token never matches; lengths are compared openly, contents without stopping at the
// first difference.
bool sameToken(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SessionStore::SessionStore(std::chrono::seconds idle, std::chrono::seconds longest, Now now)
    : idle_(idle), longest_(longest), now_(std::move(now)) {}

// Caller holds mutex_. With idle 30 minutes, a session last active at 0 is gone at exactly 30:00.
void SessionStore::dropExpired(SteadyClock::time_point now) {
    std::erase_if(sessions_, [&](const auto& entry) {
        return now - entry.second.lastActive >= idle_ || now - entry.second.opened >= longest_;
    });
}

std::string SessionStore::open(const std::string& login) {
    const auto now = now_();
    std::string token = randomToken();
    const std::lock_guard lock(mutex_);
    dropExpired(now);
    sessions_[token] = Session{login, randomToken(), now, now};
    return token;
}

// touch moves lastActive only, so a busy session still ends longest_ after it opened.
std::optional<SessionStore::Session> SessionStore::find(const std::string& token, bool touch) {
    if (token.empty())
        return std::nullopt;
    const auto now = now_();
    const std::lock_guard lock(mutex_);
    dropExpired(now);
    const auto it = sessions_.find(token);
    if (it == sessions_.end())
        return std::nullopt;
    if (touch)
        it->second.lastActive = now;
    return it->second;
}

void SessionStore::close(const std::string& token) {
    const std::lock_guard lock(mutex_);
    sessions_.erase(token);
}

SignInLimiter::SignInLimiter(int maxFailures, std::chrono::seconds window, Now now)
    : maxFailures_(maxFailures), window_(window), now_(std::move(now)) {}

// A record lasts window_ from its latest failure; once it holds maxFailures_ failures, the address
// is refused until then.
bool SignInLimiter::allowed(const std::string& address) {
    const auto now = now_();
    const std::lock_guard lock(mutex_);
    std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last >= window_; });
    const auto it = records_.find(address);
    return it == records_.end() || it->second.failures < maxFailures_;
}

void SignInLimiter::failed(const std::string& address) {
    const std::lock_guard lock(mutex_);
    Record& r = records_[address];
    ++r.failures;
    r.last = now_();
}

void SignInLimiter::succeeded(const std::string& address) {
    const std::lock_guard lock(mutex_);
    records_.erase(address);
}

} // namespace qv::hall
