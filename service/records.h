#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace qv::service {

// The request log: one line a request, readable by its owner only (it holds machine ids and
// feedback texts), rotated at a size so that it never fills the disk.
class RequestLog {
public:
    RequestLog(size_t maxBytes, int keep) : maxBytes_(maxBytes), keep_(keep) {}
    void append(const std::filesystem::path& file, const std::string& line);

private:
    void rotate(const std::filesystem::path& file);

    std::mutex mutex_;
    size_t maxBytes_;
    int keep_;
};

// Which machine acknowledged which reply, kept in a small file so that a restart does not send
// every station its reply again. Bounded: an entry for an older reply is dropped, and beyond
// `maxMachines` the longest unheard machine is forgotten (it is then sent the reply once more).
class Acknowledgements {
public:
    static constexpr size_t kMaxUidBytes = 64;

    Acknowledgements(std::filesystem::path file, size_t maxMachines);

    bool acknowledged(const std::string& uid, const std::string& reply);
    void acknowledge(const std::string& uid, const std::string& reply);

private:
    struct Entry {
        std::string digest;
        uint64_t order = 0;
    };
    void load();
    void save();
    void forgetBeyondBound();

    std::mutex mutex_;
    std::filesystem::path file_;
    size_t maxMachines_;
    uint64_t next_ = 0;
    std::map<std::string, Entry> entries_;
};

} // namespace qv::service
