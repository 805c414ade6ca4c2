/*
 * Runs small jobs through run_tool_job and checks the text that comes back: a returned result
 * passes unchanged, a thrown exception becomes an error naming the task, and a job given after
 * shutdown becomes a cancelled error.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "file_ops/file_frame.h"
#include "runtime/runtime.h"

namespace kelo::agent {
namespace {

TEST(ToolJob, PassesTextsOnAndTurnsPanicsIntoText) {
    auto ok = run_tool_job([] { return Result<std::string>(std::string("a \"quoted\"\tline\n")); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "a \"quoted\"\tline\n");

    auto failed = run_tool_job([] { return Result<std::string>(err("the job's own text")); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "the job's own text");

    auto text_panic = run_tool_job([]() -> Result<std::string> { throw std::runtime_error("bad \"state\"\n"); });
    ASSERT_FALSE(text_panic.ok());
    // The message comes back quoted and escaped, so its newline must appear as a backslash and an
    // n. The task number only has to be positive.
    EXPECT_TRUE(std::regex_match(text_panic.error(),
                                 std::regex(R"(task [1-9][0-9]* panicked with message "bad \\"state\\"\\n")")))
        << text_panic.error();

    // An int carries no message, so the whole error must end at "panicked".
    auto other_panic = run_tool_job([]() -> Result<std::string> { throw 42; });
    ASSERT_FALSE(other_panic.ok());
    EXPECT_TRUE(std::regex_match(other_panic.error(), std::regex("task [1-9][0-9]* panicked"))) << other_panic.error();

    // The pool goes on after a panic.
    auto again = run_tool_job([] { return Result<std::string>(std::string()); });
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, "");
}

// Shutting the pool down is for good, so it happens in a child process.
TEST(ToolJobDeathTest, JobDroppedAtShutdownIsCancelled) {
    // This style runs the test binary afresh for the child, which then inherits no running pool
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 only for the cancelled error.
    EXPECT_EXIT(
        {
            rt::shutdown();
            auto r = run_tool_job([] { return Result<std::string>(std::string("ran")); });
            const bool cancelled =
                !r.ok() && std::regex_match(r.error(), std::regex("task [1-9][0-9]* was cancelled"));
            std::exit(cancelled ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelo::agent
