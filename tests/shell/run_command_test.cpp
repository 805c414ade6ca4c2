/*
 * Runs real commands through the interpreter and checks the output text, the exit code and the
 * time each run may take. Most tests go through the run helper, which turns a refused start into a
 * test failure; those that expect a refusal call run_command or the dispatcher themselves. The
 * cases centre on the two output pipes: who holds them open, how they are drained together, how
 * each is decoded and how much is kept. Process ids are passed back through a file in a scratch
 * folder, since a timed-out command's output is replaced by a message.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "../core/test_app.h"
#include "../core/wait.h"
#include "agent_tools/agent_commands.h"
#include "shell/child_process.h"
#include "shell/console.h"

namespace kelo::agent {
namespace {

using Clock = std::chrono::steady_clock;

Value run(const std::string& command, std::optional<std::string> cwd = std::nullopt,
          std::optional<std::uint64_t> timeout = std::nullopt) {
    auto r = run_command(command, std::move(cwd), timeout);
    // This only records the failure and goes on, so a null value is returned instead of reading a
    // result that holds an error.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Value();
}

TEST(RunCommand, AnswersStandardOutputThenStandardErrorAndTheExitCode) {
    struct Case {
        std::string command;
        std::string output;
        int exit_code;
    };
    // Standard error follows all of standard output, even where the command interleaved them.
    // Death by a signal is reported as 128 plus its number, so SIGTERM (15) gives 143.
    const Case cases[] = {
        {"echo hi; exit 3", "hi\n", 3},
        {"printf out1; printf err1 >&2; printf 'out2\\n'; printf 'err2\\n\\n' >&2", "out1out2\nerr1err2\n\n", 0},
        {"true", "", 0},
        {"exit 255", "", 255},
        {"kill -TERM $$", "", 128 + SIGTERM},
        {"echo \"$0\" \"$#\"", "sh 0\n", 0},
        // Standard input is /dev/null: a command that reads it ends at once.
        {"cat; readlink /proc/self/fd/0", "/dev/null\n", 0},
    };
    for (const auto& c : cases) {
        Value v = run(c.command);
        EXPECT_EQ(v.dump(), Value({{"output", c.output}, {"exit_code", c.exit_code}}).dump()) << c.command;
    }
}

TEST(RunCommand, TimeLimits) {
    struct Case {
        std::string command;
        std::optional<std::uint64_t> timeout;
        std::string output;
    };
    // 18446744073709551 ms is about 1.8e22 ns, far past a signed 64-bit nanosecond count, so
    // converting it unchecked would overflow and could time out a command that ends at once.
    const Case cases[] = {
        {"sleep 5", 300, "Command timed out after 300ms"},
        {"sleep 5", 0, "Command timed out after 0ms"},
        // A limit near 2^64 milliseconds saturates instead of wrapping round.
        {"echo hi", 18446744073709551615ull, "hi\n"},
        {"echo hi", 18446744073709551ull, "hi\n"},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        Value v = run(c.command, std::nullopt, c.timeout);
        EXPECT_EQ(v["output"], c.output);
        // A timed-out run has no exit status to give and answers -1; the expected text tells the
        // two kinds of case apart.
        EXPECT_EQ(v["exit_code"], c.output.rfind("Command timed out", 0) == 0 ? -1 : 0);
        // Four seconds is less than the sleep of five, so waiting the command out would fail here.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << c.command;
    }
}

TEST(RunCommand, ATimeOutDoesNotWaitForAGrandchildThatHoldsThePipes) {
    const testing::TempDir scratch;
    const std::string mark = scratch / "pid";
    const auto start = Clock::now();
    // The shell exits at once, but the background sleep inherits both pipes and keeps them from
    // reaching end of file. The time limit has to end the read, and the "started" already written
    // gives way to the message.
    Value v = run("sleep 30 & echo $! > " + mark + "; echo started", std::nullopt, 400);
    EXPECT_EQ(v["output"], "Command timed out after 400ms");
    EXPECT_EQ(v["exit_code"], -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // The interpreter had exited; its own child is left alone.
    std::ifstream in(mark);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. The real kill afterwards
    // keeps the sleep from outliving the test.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    ::kill(grandchild, SIGKILL);
}

TEST(RunCommand, WaitsForAGrandchildThatClosesThePipesInTime) {
    // The subshell still holds the pipes when the interpreter exits, so the answer must wait for
    // end of file, not just for the exit, or "late" would be lost.
    Value v = run("(sleep 0.3; echo late) & echo early");
    EXPECT_EQ(v["output"], "early\nlate\n");
    EXPECT_EQ(v["exit_code"], 0);
}

TEST(RunCommand, AKilledInterpreterIsKilledOnTheTimeOut) {
    const testing::TempDir scratch;
    const std::string mark = scratch / "pid";
    // Through exec the sleep takes over the shell's process id, so the id in the file is that of
    // the direct child, the one the time limit kills.
    Value v = run("echo $$ > " + mark + "; exec sleep 30", std::nullopt, 300);
    EXPECT_EQ(v["exit_code"], -1);
    std::ifstream in(mark);
    pid_t interpreter = 0;
    in >> interpreter;
    ASSERT_GT(interpreter, 0);
    // Killed and reaped on the blocking pool.
    EXPECT_TRUE(testing::wait_until([&] { return ::kill(interpreter, 0) != 0; }, std::chrono::seconds(60)));
}

TEST(RunCommand, MuchOnStandardErrorBeforeStandardOutputDoesNotDeadlock) {
    // The 50 MiB far exceed a pipe's buffer. Reading standard output to its end first would hang:
    // the child would block on a full error pipe and never reach the echo. The size also stays
    // below the output bound, so nothing is cut.
    Value v = run("head -c 52428800 /dev/zero | tr '\\0' e >&2; echo done");
    const std::string out = v["output"].get<std::string>();
    ASSERT_EQ(out.size(), 52428800u + 5);
    EXPECT_EQ(out.substr(0, 5), "done\n");
    EXPECT_EQ(out.find_first_not_of('e', 5), std::string::npos);
}

TEST(RunCommand, WorkingDirectory) {
    const testing::TempDir scratch;
    const std::string& dir = scratch.path();
    EXPECT_EQ(run("pwd", dir)["output"], dir + "\n");
    EXPECT_EQ(run("pwd")["output"], std::filesystem::current_path().string() + "\n");
    struct Case {
        std::optional<std::string> cwd;
        std::string command;
        std::string error;
    };
    // An empty folder name is not the same as none: it fails like a missing folder, while nullopt
    // runs in the test's own directory. The explicit lengths keep the NUL bytes in the strings.
    const Case cases[] = {
        {dir + "/missing", "pwd", "No such file or directory (os error 2)"},
        {"", "pwd", "No such file or directory (os error 2)"},
        {std::string("/tm\0p", 5), "pwd", "nul byte found in provided data"},
        {std::nullopt, std::string("echo a\0b", 8), "nul byte found in provided data"},
    };
    for (const auto& c : cases) {
        auto r = run_command(c.command, c.cwd, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RunCommand, EachStreamIsDecodedOnItsOwn) {
    // The code page is shared by the whole process, so it is put back before the check.
    shell::set_oem_code_page(936);
    // Both streams print the same character, first in UTF-8 (E4 BD A0), then in GBK (C4 E3).
    // Joined before decoding, the bytes would not be valid UTF-8 and the first three would go
    // through the GBK decoder too.
    Value v = run("printf '\\344\\275\\240'; printf '\\304\\343' >&2");
    shell::set_oem_code_page(std::nullopt);
    EXPECT_EQ(v["output"], "\xE4\xBD\xA0\xE4\xBD\xA0");
}

TEST(RunCommand, ThroughTheDispatcher) {
    testing::TestApp app;
    // Null for the optional arguments counts as leaving them out.
    auto ok = app.call("run_command", Value{{"command", "echo hi; exit 3"}, {"cwd", nullptr}, {"timeoutMs", nullptr}});
    ASSERT_TRUE(ok->ok);
    EXPECT_EQ(ok->value.dump(), R"({"output":"hi\n","exit_code":3})");
    struct Case {
        Value args;
        std::string error;
    };
    // A negative or fractional limit is refused by name, not wrapped or rounded.
    const Case cases[] = {
        {Value::object(), "invalid args `command` for command `run_command`: command run_command missing required key command"},
        {Value{{"command", "true"}, {"timeoutMs", -1}},
         "invalid args `timeoutMs` for command `run_command`: invalid value: integer `-1`, expected u64"},
        {Value{{"command", "true"}, {"timeoutMs", 1.5}},
         "invalid args `timeoutMs` for command `run_command`: invalid type: floating point `1.5`, expected u64"},
    };
    for (const auto& c : cases) {
        auto out = app.call("run_command", c.args);
        EXPECT_FALSE(out->ok);
        EXPECT_EQ(out->value, c.error);
    }
}

// Both streams together are kept up to the bound; what comes past it is read
// and dropped, and the output says how much. Up to the bound it is whole.
TEST(RunCommand, OutputIsKeptUpToItsBoundAndTheCutIsSaid) {
    const std::uint64_t bound = kMaxCommandOutputBytes;
    struct Case {
        std::uint64_t out, err;  // bytes the command writes to each stream
    };
    // In the last case the total is bound / 2 + 7 + bound, so bound / 2 + 7 = 33554439 bytes must
    // be reported as left out.
    const Case cases[] = {
        {bound - 10, 10},        // exactly the bound, over both streams
        {bound + 4321, 0},       // just past it
        {bound / 2 + 7, bound},  // both streams, far past it: the kept bytes are shared
    };
    for (const auto& c : cases) {
        const std::string command =
            fmt::format("head -c {} /dev/zero | tr '\\0' o; head -c {} /dev/zero | tr '\\0' e >&2", c.out, c.err);
        const Value v = run(command);
        const std::string& output = v["output"].get_ref<const std::string&>();
        EXPECT_EQ(v["exit_code"], 0);
        const std::uint64_t total = c.out + c.err;
        if (total <= bound) {
            ASSERT_EQ(output.size(), total);
            EXPECT_EQ(output, std::string(c.out, 'o') + std::string(c.err, 'e'));
            continue;
        }
        const std::string tail = "\n" + output_cut_line(total - bound);
        // The notice comes on top of the bound and takes none of the kept bytes.
        ASSERT_EQ(output.size(), bound + tail.size());
        EXPECT_EQ(output.substr(bound), tail);
        // Only the two letters may stand before the notice; how many of each were kept is left
        // open.
        EXPECT_EQ(output.find_first_not_of("oe"), bound);
    }
    EXPECT_EQ(output_cut_line(5), "[... 5 bytes of output left out: at most 67108864 bytes of output are kept ...]");
}

TEST(ChildProcess, DeadlineSaturates) {
    const auto now = Clock::now();
    EXPECT_EQ(shell::saturating_deadline(now, 1500), now + std::chrono::milliseconds(1500));
    EXPECT_EQ(shell::saturating_deadline(now, 18446744073709551615ull), Clock::time_point::max());
    // 2^63 - 1 still fits a signed millisecond count, but not once it is turned into nanoseconds,
    // so it must saturate as well.
    EXPECT_EQ(shell::saturating_deadline(now, 9223372036854775807ull), Clock::time_point::max());
    // A hundred years is about 3.15e18 ns, within the signed 64-bit limit of about 9.22e18, so a
    // long but possible limit must not wrap into the past.
    EXPECT_GT(shell::saturating_deadline(now, 86400000ull * 365 * 100), now + std::chrono::hours(24 * 365 * 99));
}

}  // namespace
}  // namespace kelo::agent
