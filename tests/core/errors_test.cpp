/*
 * Checks that guard runs work through a prompter and reports any thrown failure in exactly one
 * error box captioned "错误", returning false, while work that finishes returns true and shows
 * nothing. guarded wraps work into a callable slot with the same reporting.
 */
#include "core/errors.h"
#include "support/scripted_prompter.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace qv {
namespace {

// A prompter whose boxes cannot be shown.
class BrokenPrompter final : public Prompter {
protected:
    // Throwing here makes guard's own error box fail, to check that failure stays inside guard.
    PromptButton present(const PromptRequest&) override { throw std::runtime_error("no display"); }
};

TEST(GeneralErrorReport, EveryKindOfFailureEndsInOneBoxCaptionedError) {
    struct Case {
        std::function<void()> work;
        QString text;
    };
    // A thrown int carries no message, so its box reads "未知错误".
    const std::vector<Case> cases = {
        {[] { throw StationError(QStringLiteral("数据库忙")); }, QStringLiteral("数据库忙")},
        {[] { throw std::runtime_error("disk I/O error"); }, QStringLiteral("disk I/O error")},
        {[] { throw 42; }, QStringLiteral("未知错误")},
    };
    for (const Case& c : cases) {
        // A fresh prompter per case keeps shown to that case's boxes alone.
        test::ScriptedPrompter prompter;
        EXPECT_FALSE(guard(prompter, c.work));
        ASSERT_EQ(prompter.shown.size(), 1);
        EXPECT_EQ(prompter.shown[0].caption, QStringLiteral("错误"));
        EXPECT_EQ(prompter.shown[0].text, c.text);
        EXPECT_EQ(prompter.shown[0].icon, PromptIcon::Error);
    }
}

TEST(GeneralErrorReport, WorkThatEndsNormallyShowsNothing) {
    test::ScriptedPrompter prompter;
    int runs = 0;
    EXPECT_TRUE(guard(prompter, [&] { ++runs; }));
    auto slot = guarded(prompter, [&] { ++runs; });
    // Calling the slot runs the work, bringing runs to 2.
    slot();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(prompter.shown.isEmpty());
}

TEST(GeneralErrorReport, ABoxThatCannotBeShownStillEndsInsideTheGuard) {
    BrokenPrompter prompter;
    EXPECT_FALSE(guard(prompter, [] { throw StationError(QStringLiteral("x")); }));
}

} // namespace
} // namespace qv
