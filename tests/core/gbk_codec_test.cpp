#include "core/gbk_codec.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qv {
namespace {

using Result = std::optional<std::string>;

TEST(GbkCodec, DecodesUnderEachBadBytePolicy) {
    struct Case {
        const char* what;
        std::string gbk;
        Result replaced, refused;
    };
    const Case cases[] = {
        {"empty", "", "", ""},
        {"Chinese and ASCII", "\xBF\xC2\xC1\xD5 Ke", "柯琳 Ke", "柯琳 Ke"},
        {"bytes without a GBK meaning",
         "a\xFF\xFF"
         "b",
         "a\uFFFD\uFFFDb", std::nullopt},
        {"lead byte before a byte no trail may be", "\x81 x", "\uFFFD x", std::nullopt},
        {"lead byte cut off at the end", "ok\xBF", "ok\uFFFD", std::nullopt},
        {"a zero byte is a character", std::string("a\0b", 3), std::string("a\0b", 3),
         std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gbkToUtf8(c.gbk, GbkBadInput::Replace), c.replaced);
        EXPECT_EQ(gbkToUtf8(c.gbk, GbkBadInput::Refuse), c.refused);
    }
}

TEST(GbkCodec, EncodesAndMarksWhatGbkLacks) {
    struct Case {
        const char* what;
        std::string utf8;
        Result replaced, refused;
    };
    const Case cases[] = {
        {"Chinese and ASCII", "柯琳 Ke", "\xBF\xC2\xC1\xD5 Ke", "\xBF\xC2\xC1\xD5 Ke"},
        {"characters without a GBK code", "a😀한b", "a??b", std::nullopt},
        {"bytes that start no character",
         "a\xFF\xE4\xB8"
         "b",
         "a???b", std::nullopt},
        {"a character cut off at the end", "\xE6\x9F", "??", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8ToGbk(c.utf8, GbkBadInput::Replace), c.replaced);
        EXPECT_EQ(utf8ToGbk(c.utf8, GbkBadInput::Refuse), c.refused);
    }
}

TEST(GbkCodec, WhatEncodesDecodesToTheSameText) {
    // Long enough to take the converter through more than one output chunk.
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "中华人民共和国居民身份证 No." + std::to_string(i) + "\n";
    const Result gbk = utf8ToGbk(text, GbkBadInput::Refuse);
    ASSERT_TRUE(gbk);
    EXPECT_LT(gbk->size(), text.size());
    EXPECT_EQ(gbkToUtf8(*gbk, GbkBadInput::Refuse), text);
}

} // namespace
} // namespace qv
