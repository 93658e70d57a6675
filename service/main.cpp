// quorvant-service: the station's service for a desk, a demonstration or a test. It answers the
// station's query with the offers of a JSON config file, logs every request as one JSON line and
// serves a folder of files. On request it misbehaves, so that the station's failure paths can be
// shown and tested.
#include "records.h"
#include "server.h"

#include <httplib.h>
#include <iconv.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kQueryPath = "/api/zelt/idcard/query.php";
constexpr const char* kDefaultKey = "Qv7-k3y"; // the station's default component key
constexpr const char* kKeyVariable = "QUORVANT_SERVICE_KEY";

const char* const kUsage = R"(usage: quorvant-service --config FILE [options]
  --port N             port to listen on (default 8765; 0 picks a free one)
  --host ADDRESS       address to listen on (default 127.0.0.1)
  --config FILE        the offers, read again at every request (JSON object):
                         app_ver, app_url, dll_url (absent or null: none offered),
                         emsg, adv_reply, messages {action: emsg},
                         key, log, files, misbehave {query, delay, download}
  --log FILE           request log, one JSON line per request (default: config "log", else
                       requests.jsonl beside the config)
  --files DIR          folder served as GET /files/NAME (default: config "files", else files/
                       beside the config)
  --misbehave MODE     answer every query with: status-500, not-json, empty, array, bad-app-ver
  --delay SECONDS      answer every query only after this many seconds
  --download MODE      downloads: no-length (no Content-Length), cut-off (ends halfway),
                       stall (sends half, then nothing for 3 s, then ends)
  --state FILE         which machine acknowledged which reply (default: acknowledged.json
                       beside the config)
  --max-machines N     machines whose acknowledgement is kept (default 4096)
  --log-size BYTES     the log is rotated at this size (default 8388608), 3 older files kept
  --request-time SECONDS  a request must arrive whole within this time (default 10)
  --threads N          requests served at once (default 32)
A request body is at most 64 KB. The component key comes from $QUORVANT_SERVICE_KEY, else
config "key", else the built-in one; its characters count as GBK bytes, as on the station.
On start the line "listening on HOST:PORT" is printed.
)";

struct Options {
    std::string host = "127.0.0.1";
    int port = 8765;
    fs::path config;
    std::optional<fs::path> log;
    std::optional<fs::path> files;
    std::optional<std::string> misbehave;
    std::optional<double> delay;
    std::optional<std::string> download;
    std::optional<fs::path> state;
    size_t logSize = 8 * 1024 * 1024;
    double requestTime = 10;
    int threads = 32;
    size_t maxMachines = 4096;
};

struct Offers {
    std::string appVer = "0", appUrl, emsg, reply, key = kDefaultKey;
    std::optional<std::string> dllUrl; // a text, even an empty one, is offered enciphered
    std::map<std::string, std::string> messages;
    std::string misbehave, download;
    double delay = 0;
    fs::path log, files;
};

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxConfigBytes = 1024 * 1024;
constexpr size_t kMaxActionBytes = 64;

std::atomic<bool> stopping{false};

std::string timestamp() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::localtime_r(&tv.tv_sec, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03ld", text, long(tv.tv_usec / 1000));
    return out;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// The next character of UTF-8 text as its own bytes; an invalid byte stands alone.
std::string_view nextCharacter(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const size_t n = lead < 0x80         ? 1
                     : (lead >> 5) == 6  ? 2
                     : (lead >> 4) == 14 ? 3
                     : (lead >> 3) == 30 ? 4
                                         : 0;
    if (n == 0 || n > text.size())
        return text.substr(0, 1);
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            return text.substr(0, 1);
    return text.substr(0, n);
}

// The station's key bytes: each character of the key text in GBK ("?" where GBK has none),
// copied into 16 zero bytes from the start.
std::array<unsigned char, 16> componentKey(const std::string& keyText) {
    std::array<unsigned char, 16> key{};
    std::string bytes;
    const iconv_t cd = ::iconv_open("GBK", "UTF-8");
    std::string_view rest = keyText;
    while (!rest.empty() && bytes.size() < key.size()) {
        const std::string_view ch = nextCharacter(rest);
        rest.remove_prefix(ch.size());
        std::string in(ch);
        char out[8];
        char* inPtr = in.data();
        size_t inLeft = in.size();
        char* outPtr = out;
        size_t outLeft = sizeof out;
        if (cd != iconv_t(-1)) {
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != size_t(-1) && inLeft == 0) {
                bytes.append(out, sizeof out - outLeft);
                continue;
            }
        }
        bytes += '?';
    }
    if (cd != iconv_t(-1))
        ::iconv_close(cd);
    std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
    return key;
}

// Base64 of AES-128-ECB over the UTF-8 text with PKCS #7 padding.
std::string encipher(const std::string& text, const std::string& keyText) {
    const auto key = componentKey(keyText);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    std::string out(text.size() + 32, '\0');
    int n = 0, tail = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          int(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) !=
            1)
        throw std::runtime_error("cannot encipher");
    out.resize(size_t(n) + size_t(tail));
    return base64(out);
}

// A request's or the config's value taken as text: a string, or the written form of a number.
// Anything else is no text: nothing of an outside value is walked, so no depth can hurt.
std::optional<std::string> scalarText(const Json& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number())
        return v.dump();
    return std::nullopt;
}

// The config's form: a missing or null value is the empty text; any other non-scalar is an
// error that leaves the last good config in force.
std::string configText(const Json& v) {
    if (v.is_null())
        return {};
    if (auto text = scalarText(v))
        return *text;
    throw std::runtime_error("a value is neither a text nor a number");
}

class Service {
public:
    explicit Service(Options options)
        : options_(std::move(options)), log_(options_.logSize, 3),
          acknowledgements_(
              options_.state.value_or(options_.config.parent_path() / "acknowledged.json"),
              options_.maxMachines) {}

    // The config is read at every request, so offers change without a restart; a config that
    // cannot be read leaves the last good one in force.
    Offers offers() {
        std::lock_guard lock(mutex_);
        try {
            std::error_code ec;
            if (fs::file_size(options_.config, ec) > kMaxConfigBytes && !ec)
                throw std::runtime_error("larger than 1 MB");
            std::ifstream in(options_.config);
            if (!in)
                throw std::runtime_error("cannot open");
            const Json c = Json::parse(in);
            if (!c.is_object())
                throw std::runtime_error("not a JSON object");
            auto text = [&](const Json& object, const char* name) {
                return object.contains(name) ? configText(object[name]) : std::string();
            };
            Offers o;
            const fs::path dir = options_.config.parent_path();
            o.appVer = c.contains("app_ver") ? configText(c["app_ver"]) : "0";
            o.appUrl = text(c, "app_url");
            if (c.contains("dll_url") && !c["dll_url"].is_null())
                o.dllUrl = configText(c["dll_url"]);
            o.emsg = text(c, "emsg");
            o.reply = text(c, "adv_reply");
            if (c.contains("key"))
                o.key = configText(c["key"]);
            if (const char* env = std::getenv(kKeyVariable); env && *env)
                o.key = env;
            if (c.contains("messages") && c["messages"].is_object())
                for (const auto& [action, value] : c["messages"].items())
                    o.messages[action] = configText(value);
            const Json bad = c.value("misbehave", Json::object());
            if (bad.is_object()) {
                o.misbehave = text(bad, "query");
                o.download = text(bad, "download");
                o.delay = bad.value("delay", 0.0);
            }
            const std::string logName = text(c, "log"), filesName = text(c, "files");
            o.log = options_.log.value_or(dir / (logName.empty() ? "requests.jsonl" : logName));
            o.files = options_.files.value_or(dir / (filesName.empty() ? "files" : filesName));
            if (options_.misbehave)
                o.misbehave = *options_.misbehave;
            if (options_.delay)
                o.delay = *options_.delay;
            if (options_.download)
                o.download = *options_.download;
            o.delay = std::clamp(o.delay, 0.0, 60.0);
            last_ = o;
            loaded_ = true;
        } catch (const std::exception& e) {
            std::cerr << "config " << options_.config << " not taken: " << e.what() << std::endl;
            if (!loaded_)
                throw;
        }
        return last_;
    }

    void log(const httplib::Request& req, const fs::path& file) {
        Json line = {{"time", timestamp()},
                     {"remote", req.remote_addr},
                     {"method", req.method},
                     {"path", req.path},
                     {"body_base64", base64(req.body)}};
        try {
            Json body = req.body;
            body.dump(); // throws on a body that is no UTF-8
            line["body"] = body;
        } catch (const std::exception&) {
            line["body"] = nullptr;
        }
        log_.append(file, line.dump());
    }

    // Refused before its body is read: a body larger than a query can be, or one that would
    // have to be inflated first.
    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
        const std::string encoding = req.get_header_value("Content-Encoding");
        if (!encoding.empty() && encoding != "identity") {
            log(req, offers().log);
            res.status = 415;
            res.set_content("no content encoding is taken", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Length") &&
            req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
            log(req, offers().log);
            res.status = 413;
            res.set_content("a request body is at most 64 KB", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void query(const httplib::Request& req, httplib::Response& res) {
        const Offers o = offers();
        log(req, o.log);
        if (req.body.size() > kMaxBody) {
            res.status = 413;
            res.set_content("a request body is at most 64 KB", "text/plain");
            return;
        }
        for (double waited = 0; waited < o.delay && !stopping; waited += 0.05)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        if (o.misbehave == "status-500") {
            res.status = 500;
            res.set_content("internal error", "text/plain");
            return;
        }
        if (o.misbehave == "not-json") {
            res.set_content("<html><body>maintenance</body></html>", "text/html");
            return;
        }
        if (o.misbehave == "empty") {
            res.set_content("", "application/json");
            return;
        }
        if (o.misbehave == "array") {
            res.set_content(R"([{"emsg":""}])", "application/json");
            return;
        }

        const Json request = Json::parse(req.body, nullptr, false);
        std::optional<std::string> action, uid;
        if (request.is_object() && request.contains("action") && request.contains("uid")) {
            action = scalarText(request["action"]);
            uid = scalarText(request["uid"]);
        }
        if (!action || !uid || action->size() > kMaxActionBytes ||
            uid->size() > qv::service::Acknowledgements::kMaxUidBytes) {
            res.status = 400;
            res.set_content("a JSON object with action and uid, each a short text, is expected",
                            "text/plain");
            return;
        }

        // A reply goes to a station until it acknowledges it with "advfb".
        std::string reply;
        if (*action == "advfb") {
            if (!o.reply.empty())
                acknowledgements_.acknowledge(*uid, o.reply);
        } else if (!acknowledgements_.acknowledged(*uid, o.reply)) {
            reply = o.reply;
        }
        const auto message = o.messages.find(*action);
        Json answer = {{"dll_url", o.dllUrl ? encipher(*o.dllUrl, o.key) : ""},
                       {"emsg", message != o.messages.end() ? message->second : o.emsg},
                       {"app_ver", o.misbehave == "bad-app-ver" ? "V1.1" : o.appVer},
                       {"app_url", o.appUrl},
                       {"adv_reply", reply}};
        res.set_content(answer.dump(), "application/json");
    }

    void download(const httplib::Request& req, httplib::Response& res) {
        const Offers o = offers();
        log(req, o.log);
        const std::string name = req.matches[1];
        const fs::path file = o.files / name;
        std::error_code ec;
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
            !fs::is_regular_file(file, ec)) {
            res.status = 404;
            res.set_content("no such file", "text/plain");
            return;
        }
        auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
        const size_t size = size_t(fs::file_size(file, ec));
        auto piece = [stream](size_t offset, size_t limit, httplib::DataSink& sink) {
            std::vector<char> buffer(std::min<size_t>(limit, 64 * 1024));
            stream->seekg(std::streamoff(offset));
            stream->read(buffer.data(), std::streamsize(buffer.size()));
            const auto n = size_t(stream->gcount());
            if (n == 0)
                return false;
            return sink.write(buffer.data(), n);
        };
        const std::string type = "application/octet-stream";
        if (o.download == "no-length") {
            // The end of the body is the end of the connection.
            res.set_header("Connection", "close");
            auto offset = std::make_shared<size_t>(0);
            res.set_content_provider(type, [piece, offset, size](size_t, httplib::DataSink& sink) {
                if (*offset >= size) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min<size_t>(size - *offset, 64 * 1024);
                if (!piece(*offset, n, sink))
                    return false;
                *offset += n;
                return true;
            });
        } else if (o.download == "cut-off") {
            // The full length is announced, half is sent, then the connection ends.
            res.set_content_provider(
                size, type, [piece, size](size_t offset, size_t limit, httplib::DataSink& sink) {
                    if (offset >= size / 2)
                        return false;
                    return piece(offset, std::min(limit, size / 2 - offset), sink);
                });
        } else if (o.download == "stall") {
            res.set_content_provider(
                size, type, [piece, size](size_t offset, size_t limit, httplib::DataSink& sink) {
                    if (offset < size / 2)
                        return piece(offset, std::min(limit, size / 2 - offset), sink);
                    // Bounded, so a station that gave up does not hold a server thread for long.
                    for (int waited = 0; waited < 60 && !stopping; ++waited)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return false;
                });
        } else {
            res.set_content_provider(size, type, piece);
        }
    }

private:
    Options options_;
    std::mutex mutex_;
    Offers last_;
    bool loaded_ = false;
    qv::service::RequestLog log_;
    qv::service::Acknowledgements acknowledgements_;
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port")
            o.port = std::stoi(next());
        else if (a == "--host")
            o.host = next();
        else if (a == "--config")
            o.config = next();
        else if (a == "--log")
            o.log = fs::path(next());
        else if (a == "--files")
            o.files = fs::path(next());
        else if (a == "--misbehave")
            o.misbehave = next();
        else if (a == "--delay")
            o.delay = std::stod(next());
        else if (a == "--download")
            o.download = next();
        else if (a == "--state")
            o.state = fs::path(next());
        else if (a == "--log-size")
            o.logSize = std::stoul(next());
        else if (a == "--request-time")
            o.requestTime = std::stod(next());
        else if (a == "--threads")
            o.threads = std::stoi(next());
        else if (a == "--max-machines")
            o.maxMachines = std::stoul(next());
        else if (a == "--help" || a == "-h")
            return std::nullopt;
        else
            throw std::runtime_error("unknown argument " + a);
    }
    if (o.config.empty())
        throw std::runtime_error("--config is required");
    if (o.port < 0 || o.port > 65535)
        throw std::runtime_error("--port out of range");
    if (!(o.requestTime > 0 && o.requestTime <= 600))
        throw std::runtime_error("--request-time out of range");
    if (o.threads < 1 || o.threads > 1024)
        throw std::runtime_error("--threads out of range");
    if (o.maxMachines < 1 || o.maxMachines > 1'000'000)
        throw std::runtime_error("--max-machines out of range");
    if (o.logSize < 4096)
        throw std::runtime_error("--log-size below 4096");
    return o;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "quorvant-service: " << e.what() << "\n" << kUsage;
        return 2;
    }
    if (!options) {
        std::cout << kUsage;
        return 0;
    }

    // Signals are taken by one thread that stops the server; the others never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1); // the server ended by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Service service(*options);
    try {
        service.offers();
    } catch (const std::exception&) {
        return 1;
    }

    qv::service::ConnectionLimits limits;
    limits.requestTime =
        std::chrono::milliseconds(static_cast<long long>(options->requestTime * 1000));
    limits.workers = options->threads;
    qv::service::Server server(limits);
    // One request a connection: a body without length then ends with its connection.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(kMaxBody);
    // Not the library's SO_REUSEPORT: a second service on a taken port must fail, not share it.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        return service.screen(req, res);
    });
    server.Post(kQueryPath, [&](const httplib::Request& req, httplib::Response& res) {
        service.query(req, res);
    });
    server.Get(R"(/files/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        service.download(req, res);
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
            res.status = 500;
            res.set_content("internal error", "text/plain");
        });

    int port = options->port;
    if (port == 0)
        port = server.bind_to_any_port(options->host);
    else if (!server.bind_to_port(options->host, port))
        port = -1;
    if (port <= 0 || !server.widenBacklog()) {
        std::cerr << "quorvant-service: cannot listen on " << options->host << ":" << options->port
                  << std::endl;
        return 1;
    }
    std::cout << "listening on " << options->host << ":" << port << std::endl;

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&signals, &sig);
        stopping = true;
    });
    server.run(stopping);
    stopping = true;
    // Wake the signal thread if the server ended by itself.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    return 0;
}
