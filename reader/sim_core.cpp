#include "sim_core.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iconv.h>
#include <sstream>
#include <unistd.h>

namespace sdtsim {

namespace {

constexpr const char* kStateFile = "state";

bool readFile(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return !in.bad();
}

// Write to a sibling and rename, so readers never see half a file.
bool writeFileAtomic(const fs::path& file, const std::string& data, std::string& error) {
    fs::path tmp = file;
    tmp += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.flush();
        if (!out) {
            error = "cannot write " + tmp.string();
            std::error_code ec;
            fs::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(tmp, file, ec);
    if (ec) {
        error = "cannot replace " + file.string() + ": " + ec.message();
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

bool isDate(const std::string& s) {
    return s.size() == 8 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    if (!readFile(stateDir() / kStateFile, text))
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
    if (!readFile(jsonFile, text)) {
        error = "cannot read " + jsonFile.string();
        return std::nullopt;
    }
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
        std::string gbk;
        if (!toGbk(*target, gbk)) {
            error = jsonFile.string() + ": \"" + key +
                    "\" is not valid UTF-8 or has a character without a GBK code";
            return std::nullopt;
        }
    }
    if (!isDate(card.birth) || !isDate(card.validFrom)) {
        error = jsonFile.string() + ": \"birth\" and \"valid_from\" must be YYYYMMDD";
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
    std::vector<uint8_t> pixels;
    if (!loadPhoto(card.photo, pixels, error))
        return std::nullopt;
    return card;
}

bool toGbk(const std::string& utf8, std::string& gbk) {
    gbk.clear();
    iconv_t cd = ::iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    const size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    if (r == static_cast<size_t>(-1) || inLeft != 0)
        return false;
    out.resize(out.size() - outLeft);
    gbk = std::move(out);
    return true;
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
        std::string gbk;
        if (!toGbk(*text, gbk)) {
            error = "a text of " + card.folder.string() + " has no GBK code";
            return false;
        }
        putField(block, slot, gbk);
    }
    return true;
}

bool loadPhoto(const fs::path& file, std::vector<uint8_t>& bgr, std::string& error) {
    cv::Mat image;
    try {
        image = cv::imread(file.string(), cv::IMREAD_COLOR);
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
