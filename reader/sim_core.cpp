#include "sim_core.h"

#include "core/device_files.h"
#include "core/gbk_codec.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sdtsim {

namespace {

constexpr const char* kStateFile = "state";

// Reads a regular file of at most maxBytes. A FIFO, a device or a folder is refused without
// waiting on it; so is a file beyond the bound, before it is read.
bool readFile(const fs::path& file, std::string& out, size_t maxBytes, std::string* why = nullptr) {
    auto fail = [&](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail("cannot read " + file.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(file.string() + " is not a regular file");
    }
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        ::close(fd);
        return fail(file.string() + " is too large (more than " + std::to_string(maxBytes) +
                    " bytes)");
    }
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return fail("cannot read " + file.string());
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > maxBytes) { // grew while being read
            ::close(fd);
            return fail(file.string() + " is too large");
        }
    }
    ::close(fd);
    return true;
}

// Write to a sibling and rename, so readers never see half a file. Owner-only: the card photo
// and the state are nobody else's business.
bool writeFileAtomic(const fs::path& file, const std::string& data, std::string& error) {
    fs::path tmp = file;
    tmp += ".tmp" + std::to_string(::getpid());
    std::error_code ec;
    fs::remove(tmp, ec);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        error = "cannot write " + tmp.string();
        fs::remove(tmp, ec);
        return false;
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        error = "cannot replace " + file.string() + ": " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

bool isEightDigits(const std::string& s) {
    return s.size() == 8 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// YYYYMMDD naming a day of the calendar.
bool isDate(const std::string& s) {
    if (!isEightDigits(s))
        return false;
    const int year = std::stoi(s.substr(0, 4));
    const int month = std::stoi(s.substr(4, 2));
    const int day = std::stoi(s.substr(6, 2));
    if (year < 1800 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

uint32_t be32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}
uint32_t le32(const std::string& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Width and height from a BMP, PNG or JPEG header, and whether the file reaches its end (all
// pixel rows of a BMP, the end chunk of a PNG, the end marker of a JPEG). Decoders fill a cut
// file with grey and call it a picture; a card photo must be whole.
struct ImageHeader {
    long long width = 0, height = 0;
    bool complete = false;
};
std::optional<ImageHeader> readImageHeader(const std::string& b) {
    ImageHeader h;
    if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
        h.width = static_cast<int32_t>(le32(b, 18));
        h.height = std::llabs(static_cast<int32_t>(le32(b, 22)));
        const unsigned bits = static_cast<uint8_t>(b[28]) | static_cast<uint8_t>(b[29]) << 8;
        const long long stride = (h.width * bits + 31) / 32 * 4;
        h.complete = h.width > 0 && stride > 0 &&
                     static_cast<long long>(b.size()) >= le32(b, 10) + stride * h.height;
        return h;
    }
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 &&
        b.compare(12, 4, "IHDR") == 0) {
        h.width = be32(b, 16);
        h.height = be32(b, 20);
        h.complete = b.size() >= 12 && b.compare(b.size() - 8, 4, "IEND") == 0;
        return h;
    }
    if (b.size() >= 4 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8) {
        size_t at = 2;
        while (at + 9 < b.size() && static_cast<uint8_t>(b[at]) == 0xFF) {
            const uint8_t marker = static_cast<uint8_t>(b[at + 1]);
            const size_t length =
                static_cast<uint8_t>(b[at + 2]) << 8 | static_cast<uint8_t>(b[at + 3]);
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 &&
                               marker != 0xC8 && marker != 0xCC;
            if (frame) {
                h.height = static_cast<uint8_t>(b[at + 5]) << 8 | static_cast<uint8_t>(b[at + 6]);
                h.width = static_cast<uint8_t>(b[at + 7]) << 8 | static_cast<uint8_t>(b[at + 8]);
                break;
            }
            at += 2 + length;
        }
        size_t end = b.size();
        while (end > 2 && b[end - 1] == '\0') // some writers pad after the end marker
            --end;
        h.complete = h.width > 0 && static_cast<uint8_t>(b[end - 2]) == 0xFF &&
                     static_cast<uint8_t>(b[end - 1]) == 0xD9;
        return h;
    }
    return std::nullopt;
}

} // namespace

fs::path stateDir() {
    if (const char* dir = std::getenv("SDTAPI_SIM_DIR"); dir && *dir)
        return dir;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        return fs::path(run) / "sdtapi-sim";
    return fs::path("/tmp") / ("sdtapi-sim-" + std::to_string(::getuid()));
}

State loadState() {
    State state;
    std::string text;
    if (!readFile(stateDir() / kStateFile, text, 64 * 1024))
        return state;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("plugged ", 0) == 0)
            state.plugged = line.substr(8) != "0";
        else if (line.rfind("card ", 0) == 0 && line.size() > 5)
            state.card = fs::path(line.substr(5));
    }
    return state;
}

bool saveState(const State& state, std::string& error) {
    const fs::path dir = stateDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create the state folder " + dir.string() + ": " + ec.message();
        return false;
    }
    std::string text = std::string("plugged ") + (state.plugged ? "1" : "0") + "\n";
    if (state.card)
        text += "card " + state.card->string() + "\n";
    return writeFileAtomic(dir / kStateFile, text, error);
}

std::optional<Card> loadCard(const fs::path& folder, std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "not a card folder: " + folder.string();
        return std::nullopt;
    }
    const fs::path jsonFile = folder / "card.json";
    std::string text;
    if (!readFile(jsonFile, text, kMaxCardJsonBytes, &error))
        return std::nullopt;
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        error = jsonFile.string() + " is not a JSON object";
        return std::nullopt;
    }

    Card card;
    card.folder = fs::absolute(folder, ec).lexically_normal();
    const std::pair<const char*, std::string*> members[] = {
        {"name", &card.name},     {"gender", &card.gender},        {"folk", &card.folk},
        {"birth", &card.birth},   {"address", &card.address},      {"id", &card.id},
        {"agency", &card.agency}, {"valid_from", &card.validFrom}, {"valid_to", &card.validTo}};
    for (const auto& [key, target] : members) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string() || it->get<std::string>().empty()) {
            error = jsonFile.string() + ": member \"" + key + "\" is missing or not a text";
            return std::nullopt;
        }
        *target = it->get<std::string>();
        if (!qv::utf8ToGbk(*target, qv::GbkBadInput::Refuse)) {
            error = jsonFile.string() + ": \"" + key +
                    "\" is not valid UTF-8 or has a character without a GBK code";
            return std::nullopt;
        }
    }
    if (!isDate(card.birth) || !isDate(card.validFrom) ||
        (isEightDigits(card.validTo) && !isDate(card.validTo))) {
        error = jsonFile.string() +
                ": \"birth\", \"valid_from\" and an eight-digit \"valid_to\" must be real "
                "dates YYYYMMDD";
        return std::nullopt;
    }

    for (const char* name : {"photo.bmp", "photo.jpg", "photo.png"}) {
        if (fs::is_regular_file(folder / name, ec)) {
            card.photo = card.folder / name;
            break;
        }
    }
    if (card.photo.empty()) {
        error = "no photo.bmp, photo.jpg or photo.png in " + folder.string();
        return std::nullopt;
    }
    // Decoded here once; the reader hands out these pixels.
    if (!loadPhoto(card.photo, card.pixels, error))
        return std::nullopt;
    return card;
}

std::optional<Card> placeCard(const fs::path& folder, std::string& error) {
    auto card = loadCard(folder, error);
    if (!card)
        return std::nullopt;
    State state = loadState();
    state.card = card->folder;
    if (!saveState(state, error))
        return std::nullopt;
    return card;
}

void putField(TextBlock& block, FieldSlot slot, const std::string& gbk) {
    // A byte of 0x81 or more starts a two-byte character.
    size_t used = 0;
    while (used < gbk.size()) {
        const size_t step = static_cast<uint8_t>(gbk[used]) >= 0x81 ? 2 : 1;
        if (used + step > slot.width - 1)
            break;
        used += step;
    }
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(slot.offset), slot.width, uint8_t{0});
    std::memcpy(block.data() + slot.offset, gbk.data(), used);
}

bool buildBlock(const Card& card, TextBlock& block, std::string& error) {
    block.fill(0);
    const std::pair<FieldSlot, const std::string*> fields[] = {
        {kName, &card.name},     {kGender, &card.gender},       {kFolk, &card.folk},
        {kBirth, &card.birth},   {kAddress, &card.address},     {kId, &card.id},
        {kAgency, &card.agency}, {kValidFrom, &card.validFrom}, {kValidTo, &card.validTo}};
    for (const auto& [slot, text] : fields) {
        const auto gbk = qv::utf8ToGbk(*text, qv::GbkBadInput::Refuse);
        if (!gbk) {
            error = "a text of " + card.folder.string() + " has no GBK code";
            return false;
        }
        putField(block, slot, *gbk);
    }
    return true;
}

bool loadPhoto(const fs::path& file, std::vector<uint8_t>& bgr, std::string& error) {
    std::string bytes;
    if (!readFile(file, bytes, kMaxPhotoBytes, &error))
        return false;
    const auto header = readImageHeader(bytes);
    if (!header) {
        error = "cannot read the photo " + file.string() + ": not a BMP, PNG or JPEG file";
        return false;
    }
    if (header->width > kMaxPhotoSide || header->height > kMaxPhotoSide) {
        error = "the photo " + file.string() + " is too large: " + std::to_string(header->width) +
                " x " + std::to_string(header->height) + ", at most " +
                std::to_string(kMaxPhotoSide) + " pixels a side";
        return false;
    }
    if (!header->complete) {
        error = "cannot read the photo " + file.string() + ": the file is incomplete";
        return false;
    }
    cv::Mat image;
    try {
        image = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8UC1, bytes.data()),
                             cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        image.release();
    }
    if (image.empty()) {
        error = "cannot read the photo " + file.string();
        return false;
    }
    // Scale to cover the photo area, then keep its centre.
    const double scale = std::max(static_cast<double>(kPhotoWidth) / image.cols,
                                  static_cast<double>(kPhotoHeight) / image.rows);
    const int w = std::max(kPhotoWidth, static_cast<int>(image.cols * scale + 0.5));
    const int h = std::max(kPhotoHeight, static_cast<int>(image.rows * scale + 0.5));
    cv::Mat scaled;
    cv::resize(image, scaled, cv::Size(w, h), 0, 0,
               scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const cv::Mat crop =
        scaled(cv::Rect((w - kPhotoWidth) / 2, (h - kPhotoHeight) / 2, kPhotoWidth, kPhotoHeight))
            .clone();
    bgr.assign(crop.data, crop.data + static_cast<size_t>(kPhotoWidth) * kPhotoHeight * 3);
    return true;
}

bool writeBmp24(const fs::path& file, const std::vector<uint8_t>& bgr, int width, int height,
                std::string& error) {
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t stride = (rowBytes + 3) / 4 * 4;
    const size_t imageBytes = stride * static_cast<size_t>(height);
    if (bgr.size() < rowBytes * static_cast<size_t>(height)) {
        error = "photo pixels missing";
        return false;
    }
    std::string data(54 + imageBytes, '\0');
    auto put16 = [&](size_t at, uint16_t v) {
        data[at] = static_cast<char>(v & 0xff);
        data[at + 1] = static_cast<char>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    data[0] = 'B';
    data[1] = 'M';
    put32(2, static_cast<uint32_t>(data.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height)); // positive: bottom-up rows
    put16(26, 1);
    put16(28, 24);
    put32(34, static_cast<uint32_t>(imageBytes));
    put32(38, 3780); // 96 dpi
    put32(42, 3780);
    for (int y = 0; y < height; ++y)
        std::memcpy(data.data() + 54 + stride * static_cast<size_t>(height - 1 - y),
                    bgr.data() + rowBytes * static_cast<size_t>(y), rowBytes);
    return writeFileAtomic(file, data, error);
}

fs::path programDir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path(ec) : exe.parent_path();
}

fs::path photoDir() {
    const fs::path dir = programDir();
    std::error_code ec;
    if (!fs::exists(dir / qv::kInstalledMarker, ec))
        return dir;
    const fs::path here = fs::current_path(ec);
    return ec ? dir : here;
}

fs::path sampleCardsDir() {
    return programDir() / "cards";
}

std::vector<Card> listCards(const fs::path& root) {
    std::vector<Card> cards;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::string error;
        if (auto card = loadCard(entry.path(), error))
            cards.push_back(std::move(*card));
    }
    std::sort(cards.begin(), cards.end(),
              [](const Card& a, const Card& b) { return a.folder < b.folder; });
    return cards;
}

} // namespace sdtsim
