#pragma once

// Without Qt: the simulated card reader encodes its cards with the same rules.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// What a conversion does with input it cannot convert.
enum class GbkBadInput {
    // The whole conversion fails.
    Refuse,
    // Decoding: each byte without a GBK meaning becomes U+FFFD and decoding goes on with the next
    // byte. Encoding: each character GBK lacks, and each byte that starts no UTF-8 character,
    // becomes "?".
    Replace,
};

// GBK bytes as UTF-8 text; nothing when refused.
std::optional<std::string> gbkToUtf8(std::string_view gbk, GbkBadInput bad);
// UTF-8 text as GBK bytes; nothing when refused.
std::optional<std::string> utf8ToGbk(std::string_view utf8, GbkBadInput bad);

} // namespace qv
