#include "gbk_codec.h"

#include <cerrno>
#include <iconv.h>

namespace qv {

namespace {

class Converter {
public:
    Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
    ~Converter() {
        if (usable())
            ::iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t handle() const { return cd_; }

private:
    iconv_t cd_;
};

// `skip` says how many bytes a stretch the converter refuses takes (never 0);
// `replacement` stands for it, unless the policy refuses.
struct BadStretch {
    size_t (*skip)(std::string_view rest);
    std::string_view replacement;
};

// Both encodings share ASCII; without a converter (a system lacking GBK) every other byte is bad.
template <class Append>
bool asciiOnly(std::string_view in, GbkBadInput bad, const BadStretch& stretch, Append append) {
    while (!in.empty()) {
        if (static_cast<unsigned char>(in.front()) < 0x80) {
            append(in.substr(0, 1));
            in.remove_prefix(1);
            continue;
        }
        if (bad == GbkBadInput::Refuse)
            return false;
        append(stretch.replacement);
        in.remove_prefix(stretch.skip(in));
    }
    return true;
}

std::optional<std::string> convert(const char* to, const char* from, std::string_view input,
                                   GbkBadInput bad, const BadStretch& stretch) {
    std::string out;
    const Converter cd(to, from);
    if (!cd.usable()) {
        const bool done = asciiOnly(input, bad, stretch, [&out](std::string_view s) { out += s; });
        return done ? std::optional(out) : std::nullopt;
    }
    std::string in(input); // iconv takes a non-const input pointer
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char chunk[512];
    while (inLeft > 0) {
        char* outPtr = chunk;
        size_t outLeft = sizeof chunk;
        const size_t result = ::iconv(cd.handle(), &inPtr, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        out.append(chunk, static_cast<size_t>(outPtr - chunk));
        if (result != static_cast<size_t>(-1) || error == E2BIG)
            continue;
        if (bad == GbkBadInput::Refuse || (error != EILSEQ && error != EINVAL))
            return std::nullopt;
        out += stretch.replacement;
        const size_t n = stretch.skip(std::string_view(inPtr, inLeft));
        inPtr += n;
        inLeft -= n;
    }
    return out;
}

size_t oneByte(std::string_view /*rest*/) {
    return 1;
}

// One UTF-8 character, or one byte where none starts.
size_t oneCharacter(std::string_view rest) {
    const auto lead = static_cast<unsigned char>(rest.front());
    const size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 1;
    if (length > rest.size())
        return 1;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80)
            return 1;
    return length;
}

} // namespace

std::optional<std::string> gbkToUtf8(std::string_view gbk, GbkBadInput bad) {
    return convert("UTF-8", "GBK", gbk, bad, {oneByte, "\xEF\xBF\xBD"});
}

std::optional<std::string> utf8ToGbk(std::string_view utf8, GbkBadInput bad) {
    return convert("GBK", "UTF-8", utf8, bad, {oneCharacter, "?"});
}

} // namespace qv
