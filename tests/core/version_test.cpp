#include "core/version.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Version, ParsesTheFormsOperatorsAndTheServiceWrite) {
    struct Case {
        const char* text;
        std::optional<int> tenths;
    };
    for (const Case& c :
         {Case{"1.0", 10}, Case{"V2.1", 21}, Case{" v3.0 ", 30}, Case{"12", 120},
          Case{"1.25", std::nullopt}, Case{"", std::nullopt}, Case{"V", std::nullopt},
          Case{"2.1beta", std::nullopt}, Case{"-1.0", std::nullopt}}) {
        const auto v = Version::parse(QString::fromLatin1(c.text));
        ASSERT_EQ(v.has_value(), c.tenths.has_value()) << c.text;
        if (v) {
            EXPECT_EQ(v->tenths(), *c.tenths) << c.text;
        }
    }
}

TEST(Version, NumbersRoundToTenthsAndCompare) {
    EXPECT_EQ(Version::fromNumber(2.1)->tenths(), 21); // 2.1 is 2.0999... in binary
    EXPECT_EQ(Version::fromNumber(1.0)->text(), "1.0");
    EXPECT_FALSE(Version::fromNumber(-0.5));
    EXPECT_FALSE(Version::fromNumber(1e300));
    EXPECT_LT(Version(10), Version(11));
    EXPECT_EQ(*Version::parse("V1.0"), Version(10));
}

TEST(Version, TheProgramsIsTheBuildsProjectVersion) {
    EXPECT_EQ(Version::program().text(), QStringLiteral(QV_PROJECT_VERSION));
    EXPECT_EQ(Version(123).label(), QStringLiteral("V12.3"));
}

} // namespace
} // namespace qv
