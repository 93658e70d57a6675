#pragma once

#include "hall_data.h"
#include "hall_settings.h"
#include "live_feed.h"
#include "sessions.h"

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace qv::hall {

// The hall's web pages and their data on an httplib server: sign-in and sign-out, the page,
// its data as JSON, the photos and the live stream. Everything but the sign-in page, the
// page's own scripts and styles asks for a signed-in supervisor.
class HallServer {
public:
    HallServer(const HallSettings& settings, HallData& data, LiveFeed& feed);
    void install(httplib::Server& server);

private:
    struct Signed {
        std::string token;
        SessionStore::Session session;
    };
    // The session of the request; a request for the page's background refresh (auto=1) and
    // the stream do not count as activity.
    std::optional<Signed> signedIn(const httplib::Request& req, bool touch);
    std::string clientAddress(const httplib::Request& req) const;
    std::string cookie(const std::string& name, const std::string& value, bool clear = false) const;
    void loginPage(httplib::Response& res, const std::string& message, int status = 200);
    void signIn(const httplib::Request& req, httplib::Response& res);
    void signOut(const httplib::Request& req, httplib::Response& res);
    void page(const httplib::Request& req, httplib::Response& res);
    void events(const httplib::Request& req, httplib::Response& res);
    void photo(const httplib::Request& req, httplib::Response& res);
    // Runs a data handler for a signed-in supervisor: 401 without one, 503 with the server's
    // fault (never its password) when the hall server fails.
    void api(const httplib::Request& req, httplib::Response& res,
             const std::function<json()>& produce);

    HallSettings settings_;
    HallData& data_;
    LiveFeed& feed_;
    SessionStore sessions_;
    SignInLimiter limiter_;
};

// Text for HTML: & < > " ' as entities.
std::string htmlEscaped(const std::string& text);

} // namespace qv::hall
