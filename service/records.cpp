#include "records.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace qv::service {

namespace {

constexpr auto kStateMaxBytes = uintmax_t(4) * 1024 * 1024;

std::string replyDigest(const std::string& reply) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(reply.data(), reply.size(), md, &len, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 16 && i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

} // namespace

void RequestLog::rotate(const fs::path& file) {
    std::error_code ec;
    for (int i = keep_; i >= 1; --i) {
        const fs::path older = file.string() + "." + std::to_string(i);
        const fs::path newer =
            i == 1 ? file : fs::path(file.string() + "." + std::to_string(i - 1));
        if (i == keep_)
            fs::remove(older, ec);
        fs::rename(newer, older, ec);
    }
    if (keep_ == 0)
        fs::remove(file, ec);
}

void RequestLog::append(const fs::path& file, const std::string& line) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > 0 &&
        size_t(st.st_size) + line.size() + 1 > maxBytes_)
        rotate(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "log " << file << " not written" << std::endl;
        return;
    }
    ::fchmod(fd, 0600); // a log left readable by an earlier version is closed now
    writeAll(fd, line + '\n');
    ::close(fd);
}

Acknowledgements::Acknowledgements(fs::path file, size_t maxMachines)
    : file_(std::move(file)), maxMachines_(maxMachines) {
    load();
}

void Acknowledgements::load() {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    if (ec)
        return;
    try {
        if (size > kStateMaxBytes)
            throw std::runtime_error("too large");
        std::ifstream in(file_);
        const Json j = Json::parse(in);
        const Json& machines = j.at("machines");
        for (const auto& [uid, e] : machines.items()) {
            if (uid.size() > kMaxUidBytes || !e.is_array() || e.size() != 2 || !e[0].is_string() ||
                !e[1].is_number_unsigned())
                continue;
            const auto order = e[1].get<uint64_t>();
            entries_[uid] = {e[0].get<std::string>(), order};
            next_ = std::max(next_, order + 1);
        }
    } catch (const std::exception& e) {
        std::cerr << "acknowledgements " << file_ << " not taken: " << e.what() << std::endl;
        entries_.clear();
    }
    forgetBeyondBound();
}

void Acknowledgements::forgetBeyondBound() {
    while (entries_.size() > maxMachines_) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.order < oldest->second.order)
                oldest = it;
        entries_.erase(oldest);
    }
}

void Acknowledgements::save() {
    Json machines = Json::object();
    for (const auto& [uid, e] : entries_)
        machines[uid] = Json::array({e.digest, e.order});
    const std::string text = Json{{"machines", machines}}.dump() + '\n';
    // Written aside and renamed, so a crash leaves the old file or the new one, never half.
    const fs::path aside = file_.string() + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || !writeAll(fd, text) || ::fsync(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        std::cerr << "acknowledgements " << file_ << " not saved" << std::endl;
        return;
    }
    ::close(fd);
    std::error_code ec;
    fs::rename(aside, file_, ec);
    if (ec)
        std::cerr << "acknowledgements " << file_ << " not saved: " << ec.message() << std::endl;
}

bool Acknowledgements::acknowledged(const std::string& uid, const std::string& reply) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(uid);
    return it != entries_.end() && it->second.digest == replyDigest(reply);
}

void Acknowledgements::acknowledge(const std::string& uid, const std::string& reply) {
    std::lock_guard lock(mutex_);
    const std::string digest = replyDigest(reply);
    // Acknowledgements of an earlier reply mean nothing for the one now offered.
    std::erase_if(entries_, [&](const auto& e) { return e.second.digest != digest; });
    entries_[uid] = {digest, next_++};
    forgetBeyondBound();
    save();
}

} // namespace qv::service
