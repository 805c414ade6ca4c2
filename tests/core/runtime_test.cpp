#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include <fmt/format.h>

#include "runtime/runtime.h"

using namespace kelo;

TEST(Runtime, BlockingJobOutcomes) {
    auto ok = rt::run_blocking([] { return 42; });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok.value, 42);

    auto text_panic = rt::run_blocking([]() -> int { throw std::runtime_error("boom \"x\"\n\tdone"); });
    ASSERT_TRUE(text_panic.error);
    EXPECT_EQ(text_panic.error->text(),
              fmt::format("task {} panicked with message \"boom \\\"x\\\"\\n\\tdone\"", text_panic.error->task_id));

    auto other_panic = rt::run_blocking([]() -> int { throw 7; });
    ASSERT_TRUE(other_panic.error);
    EXPECT_EQ(other_panic.error->text(), fmt::format("task {} panicked", other_panic.error->task_id));

    // The pool survives a panic.
    auto again = rt::run_blocking([] { return std::string("fine"); });
    EXPECT_EQ(*again.value, "fine");
}

TEST(Runtime, FlattenKeepsJobErrorsAndTurnsPanicsIntoText) {
    auto job_error = rt::run_blocking_result([]() -> Result<int> { return err("nope"); });
    EXPECT_EQ(job_error.error(), "nope");
    auto panic = rt::run_blocking_result([]() -> Result<int> { throw std::logic_error("bad"); });
    EXPECT_NE(panic.error().find("panicked with message \"bad\""), std::string::npos);
}

TEST(Runtime, TaskNumbersArePositiveAndDistinct) {
    const auto a = rt::next_task_id();
    const auto b = rt::next_task_id();
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, a);
}

TEST(Runtime, QuotedMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "\"plain\""},
        {"a\\b", "\"a\\\\b\""},
        {"\x01", "\"\\u{1}\""},
        {"e\xcc\x81", "\"e\\u{301}\""},  // a combining accent
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\r", "\"\\r\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rt::quote_debug(in), out);
    EXPECT_EQ(rt::quote_debug(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

TEST(Runtime, SpawnedTasksRunConcurrently) {
    static std::atomic<int> started{0};
    static std::atomic<bool> release{false};
    for (int i = 0; i < 4; ++i)
        rt::spawn_task([] {
            started++;
            while (!release.load()) std::this_thread::yield();
        });
    while (started.load() < 4) std::this_thread::yield();
    release = true;
    SUCCEED();
}
