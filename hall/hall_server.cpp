/*
 * Serves the hall's web page with cpp-httplib: a login form, the page itself, JSON endpoints
 * filled by HallData, photos and a server-sent event stream from LiveFeed. Sign-in compares a
 * per-form token held both in a cookie and in the posted form, limits failures per client address,
 * verifies the login against the database and then sets a session cookie; every later route looks
 * the session up through signedIn(). Page and form HTML come from compiled assets with
 * placeholders replaced, and install() wires the routes and the headers sent with every response.
 */
#include "hall_server.h"

#include "hall_assets.h"

#include <QString>
#include <httplib.h>

namespace qv::hall {

namespace {

// Bounds each posted login field before it reaches the database; longer ones are refused as a
// wrong password.
constexpr int kMaxFieldBytes = 1024;
const char* const kSessionCookie = "qv_session";
const char* const kFormCookie = "qv_form";

const Asset* findAsset(const std::string& path) {
    for (const Asset& a : assets())
        if (path == a.path)
            return &a;
    return nullptr;
}

// Searches again after the inserted value, so a value containing the mark is not expanded a second
// time: replacing {{X}} with "a{{X}}" in "{{X}}{{X}}" gives "a{{X}}a{{X}}".
std::string replaced(std::string text, const std::string& mark, const std::string& value) {
    for (size_t at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

// Splits the Cookie header on ';', drops leading spaces and returns the first part that starts
// with the name and '='; "a=1; qv_session=xyz" gives "xyz" for qv_session, and an absent cookie
// gives an empty string.
std::string cookieValue(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        std::string part = header.substr(at, end - at);
        const size_t start = part.find_first_not_of(' ');
        part = start == std::string::npos ? std::string() : part.substr(start);
        if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
            part[name.size()] == '=')
            return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// The image type of a photo from its first bytes; the browser is told it and sniffs nothing.
const char* imageType(const QByteArray& bytes) {
    if (bytes.startsWith("BM"))
        return "image/bmp";
    if (bytes.startsWith("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.startsWith("\x89PNG"))
        return "image/png";
    // Any other content yields nullptr, which photo() turns into 404 instead of serving it under a
    // guessed type.
    return nullptr;
}

} // namespace

// Escapes the five characters that matter in HTML text and attribute values byte by byte, so UTF-8
// text passes through unchanged.
std::string htmlEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Sessions get the configured idle minutes and 12 hours as their two limits; the limiter gets
// maxFailures and a 15-minute window.
HallServer::HallServer(const HallSettings& settings, HallData& data, LiveFeed& feed)
    : settings_(settings), data_(data), feed_(feed),
      sessions_(std::chrono::minutes(settings.idleMinutes), std::chrono::hours(12)),
      limiter_(settings.maxFailures, std::chrono::minutes(15)) {}

// The forwarded header is believed only for requests coming straight from the configured proxy;
// from "a, b" it takes "b", and an empty header falls back to the socket address.
std::string HallServer::clientAddress(const httplib::Request& req) const {
    if (!settings_.trustedProxy.isEmpty() &&
        req.remote_addr == settings_.trustedProxy.toStdString()) {
        // The proxy appends the address it saw last.
        const std::string forwarded = req.get_header_value("X-Forwarded-For");
        const size_t comma = forwarded.rfind(',');
        std::string last = comma == std::string::npos ? forwarded : forwarded.substr(comma + 1);
        last.erase(0, last.find_first_not_of(' '));
        if (!last.empty())
            return last;
    }
    return req.remote_addr;
}

std::string HallServer::cookie(const std::string& name, const std::string& value,
                               bool clear) const {
    // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps it off cross-site
    // requests.
    std::string c = name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (settings_.https() || settings_.secureCookie)
        c += "; Secure";
    // Max-Age=0 makes the browser delete the cookie at once.
    if (clear)
        c += "; Max-Age=0";
    return c;
}

// touch reaches sessions_.find only when the request lacks auto=1; photo, events, sign-out and the
// login page always pass false.
std::optional<HallServer::Signed> HallServer::signedIn(const httplib::Request& req, bool touch) {
    const std::string token = cookieValue(req, kSessionCookie);
    if (const auto s = sessions_.find(token, touch && req.get_param_value("auto") != "1"))
        return Signed{token, *s};
    return std::nullopt;
}

void HallServer::loginPage(httplib::Response& res, const std::string& message, int status) {
    // A fresh form token for every rendering goes both into the page and into a cookie; signIn
    // accepts the post only when the two match.
    const std::string form = randomToken();
    const Asset* a = findAsset("/login.html");
    std::string html = replaced(std::string(a->view()), "{{FORM}}", form);
    html = replaced(html, "{{MESSAGE}}", htmlEscaped(message));
    res.status = status;
    res.set_header("Set-Cookie", cookie(kFormCookie, form));
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

void HallServer::signIn(const httplib::Request& req, httplib::Response& res) {
    const std::string address = clientAddress(req);
    const std::string login = req.get_param_value("login");
    const std::string password = req.get_param_value("password");
    // The form token is checked first, so a post without the matching token is refused before it
    // uses a limiter attempt or reaches the database.
    if (!sameToken(req.get_param_value("form_token"), cookieValue(req, kFormCookie)))
        return loginPage(res, "登录页面已过期，请重新登录。", 403);
    // A blocked address is refused before the password is tried.
    if (!limiter_.allowed(address))
        return loginPage(res, "登录失败次数过多，请 15 分钟后再试。", 429);
    // Over-long fields get the wrong-password answer but are not counted as a failure.
    if (login.size() > kMaxFieldBytes || password.size() > kMaxFieldBytes)
        return loginPage(res, "用户名或密码不正确。", 401);
    switch (checkSupervisor(data_.url(), QString::fromStdString(login),
                            QByteArray::fromStdString(password))) {
    case SignInResult::Allowed:
        break;
    case SignInResult::WrongPassword:
        limiter_.failed(address);
        return loginPage(res, "用户名或密码不正确。", 401);
    case SignInResult::NotSupervisor:
        limiter_.failed(address);
        return loginPage(res, "该登录名不是考场管理员，不能查看看板。", 403);
    // An unreachable server is not counted against the address.
    case SignInResult::ServerDown:
        return loginPage(res, "无法连接中心库，请稍后再试。", 503);
    }
    // The session cookie replaces any earlier one, and 303 makes the browser follow with a GET to
    // the page.
    limiter_.succeeded(address);
    std::fprintf(stderr, "quorvant-hall: %s signed in from %s\n", login.c_str(), address.c_str());
    res.status = 303;
    res.set_header("Set-Cookie", cookie(kSessionCookie, sessions_.open(login)));
    res.set_header("Location", "/");
}

void HallServer::signOut(const httplib::Request& req, httplib::Response& res) {
    // Sign-out needs the session's own form token: a matching one closes the session, a wrong one
    // keeps it and shows the login page with 403. Without a session the cookie is simply cleared.
    const auto s = signedIn(req, false);
    if (s && sameToken(req.get_param_value("form_token"), s->session.formToken))
        sessions_.close(s->token);
    else if (s)
        return loginPage(res, "退出请求无效。", 403);
    res.status = 303;
    res.set_header("Set-Cookie", cookie(kSessionCookie, "", true));
    res.set_header("Location", "/login");
}

void HallServer::page(const httplib::Request& req, httplib::Response& res) {
    const auto s = signedIn(req, true);
    if (!s) {
        res.status = 303;
        res.set_header("Location", "/login");
        return;
    }
    const Asset* a = findAsset("/index.html");
    // The session's form token goes into the page so its posts can carry the token signOut
    // compares; the login is escaped before insertion.
    std::string html = replaced(std::string(a->view()), "{{FORM}}", s->session.formToken);
    html = replaced(html, "{{LOGIN}}", htmlEscaped(s->session.login));
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

void HallServer::api(const httplib::Request& req, httplib::Response& res,
                     const std::function<json()>& produce) {
    res.set_header("Cache-Control", "no-store");
    if (!signedIn(req, true)) {
        res.status = 401;
        res.set_content(R"({"error":"请先登录"})", "application/json; charset=utf-8");
        return;
    }
    // Only CentralError becomes a 503 with its text; any other exception reaches the server's
    // exception handler and gives a bare 500.
    try {
        res.set_content(produce().dump(), "application/json; charset=utf-8");
    } catch (const CentralError& e) {
        // The texts of PgConnection carry no password.
        res.status = 503;
        res.set_content(json{{"error", e.text().toStdString()}}.dump(),
                        "application/json; charset=utf-8");
    }
}

void HallServer::photo(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "private, no-store");
    // Photos are checked without touching the session, and a rejected argument, a missing photo
    // and an unknown image type all end in 404.
    if (!signedIn(req, false)) {
        res.status = 401;
        return;
    }
    try {
        const auto bytes = data_.photo(QString::fromStdString(req.get_param_value("station")),
                                       QString::fromStdString(req.get_param_value("id")),
                                       QString::fromStdString(req.get_param_value("time")),
                                       QString::fromStdString(req.get_param_value("which")));
        const char* type = bytes ? imageType(*bytes) : nullptr;
        if (type == nullptr) {
            res.status = 404;
            return;
        }
        res.set_content(bytes->toStdString(), type);
    } catch (const CentralError&) {
        res.status = 503;
    }
}

void HallServer::events(const httplib::Request& req, httplib::Response& res) {
    const auto s = signedIn(req, false);
    if (!s) {
        res.status = 401;
        return;
    }
    auto subscriber = feed_.subscribe();
    if (!subscriber) {
        res.status = 503;
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no"); // a reverse proxy passes each event at once
    const std::string token = s->token;
    // The counter lives in a shared_ptr because the provider lambda is copied and called
    // repeatedly; it counts empty waits across calls.
    auto waited = std::make_shared<int>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber, token, waited](size_t offset, httplib::DataSink& sink) {
            // The first call sends only a retry hint asking the browser to reconnect after 2000
            // ms.
            if (offset == 0) {
                const std::string hello = "retry: 2000\n\n";
                return sink.write(hello.data(), hello.size());
            }
            // The stream ends with the session, so a signed-out page stops hearing.
            const auto event = subscriber->next(std::chrono::milliseconds(1000));
            if (!event || !sessions_.find(token, false))
                return false;
            // An empty event is a one-second wait with nothing new; the fifteenth such wait since
            // the last comment line sends ": " so the connection sees traffic about every 15 s.
            // Real events do not reset the count.
            if (event->empty()) {
                if (++*waited < 15)
                    return true;
                *waited = 0;
                static const std::string keepAlive = ": \n\n";
                return sink.write(keepAlive.data(), keepAlive.size());
            }
            return sink.write(event->data(), event->size());
        },
        [this, subscriber](bool) { feed_.unsubscribe(subscriber); });
}

void HallServer::install(httplib::Server& server) {
    httplib::Headers headers{
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"}};
    // Strict-Transport-Security is added only when serving HTTPS, since browsers ignore it over
    // plain HTTP.
    if (settings_.https())
        headers.emplace("Strict-Transport-Security", "max-age=31536000");
    server.set_default_headers(headers);
    // Request bodies above 16 KiB are refused before any handler runs.
    server.set_payload_max_length(16 * 1024);
    // Unexpected exceptions become a bare 500 with no detail in the body.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    const std::exception_ptr&) { res.status = 500; });

    server.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
        if (signedIn(req, false)) {
            res.status = 303;
            res.set_header("Location", "/");
            return;
        }
        loginPage(res, "");
    });
    server.Post("/login",
                [this](const httplib::Request& req, httplib::Response& res) { signIn(req, res); });
    server.Post("/logout",
                [this](const httplib::Request& req, httplib::Response& res) { signOut(req, res); });
    server.Get("/",
               [this](const httplib::Request& req, httplib::Response& res) { page(req, res); });
    // HTML assets are skipped because they are served only through the login and page routes, with
    // their placeholders filled.
    for (const Asset& a : assets()) {
        const std::string path = a.path;
        if (path.ends_with(".html"))
            continue;
        server.Get(path, [&a](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::string(a.view()), a.contentType);
        });
    }
    server.Get("/api/overview", [this](const httplib::Request& req, httplib::Response& res) {
        api(req, res, [this] { return data_.overview(); });
    });
    server.Get("/api/stations", [this](const httplib::Request& req, httplib::Response& res) {
        api(req, res, [this] { return data_.stations(); });
    });
    server.Get("/api/roster", [this](const httplib::Request& req, httplib::Response& res) {
        api(req, res, [&] {
            // The search is cut to 64 characters and trimmed, and the default limit of 200
            // applies.
            return data_.roster(QString::fromStdString(req.get_param_value("q")).left(64).trimmed(),
                                QString::fromStdString(req.get_param_value("filter")));
        });
    });
    server.Get("/api/failures", [this](const httplib::Request& req, httplib::Response& res) {
        api(req, res, [this] { return data_.failures(); });
    });
    server.Get("/api/photo",
               [this](const httplib::Request& req, httplib::Response& res) { photo(req, res); });
    server.Get("/events",
               [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
}

} // namespace qv::hall
