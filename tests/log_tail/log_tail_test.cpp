/*
 * Checks the reading of the last bytes of the agent's log file, directly and through the command
 * dispatcher. Each test starts without a log folder, writes the exact bytes it needs and compares
 * the returned text. Missing files, windows that cut a character, the upper bound on the size and
 * a real read error are covered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../core/test_app.h"
#include "agent_tools/agent_commands.h"
#include "host/plugins/plugins.h"

namespace kelo::agent {
namespace {

class LogTail : public ::testing::Test {
protected:
    testing::TestApp app{{"kelo_agent_desktop"}, false};
    std::string dir = host::plugins::log_directory(app.handle());
    std::string file = dir + "/kelo-agent.log";

    // Nothing writes the log during a test, and each begins without its folder.
    LogTail() {
        // The sinks go first, so that none of them can write into the folder after it is removed.
        log::clear_sinks();
        std::filesystem::remove_all(dir);
    }

    void write_log(const std::string& bytes) {
        std::filesystem::create_directories(dir);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Reports a failed read as a test failure and then returns the empty text, so a caller that
    // expects "" cannot mistake an error for it.
    std::string tail(std::optional<std::uint64_t> max_bytes) {
        auto r = read_log_tail(app.handle(), max_bytes);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r->get<std::string>() : std::string();
    }
};

TEST_F(LogTail, NoFileOrFolderIsTheEmptyText) {
    EXPECT_EQ(tail(std::nullopt), "");  // no folder
    std::filesystem::create_directories(dir);
    EXPECT_EQ(tail(std::nullopt), "");  // no file
    write_log("");
    EXPECT_EQ(tail(std::nullopt), "");
}

TEST_F(LogTail, TakesTheLastBytesOfTheFile) {
    // "€" is three bytes: a window that begins inside it shows one U+FFFD per byte left.
    const std::string log = "first line\nsecond \xE2\x82\xAC line\n";
    write_log(log);
    struct Case {
        std::optional<std::uint64_t> max_bytes;
        std::string text;
    };
    // The text is 27 bytes long and ends in the three bytes of the sign plus six more. A window of
    // 9 therefore starts exactly on the sign, 8 leaves two of its bytes and 7 leaves one. Limits
    // of 28 and of the largest u64 give the whole text, so the start offset must not wrap below
    // zero.
    const Case cases[] = {
        {std::nullopt, log},
        {0, ""},
        {5, "line\n"},
        {9, "\xE2\x82\xAC line\n"},
        {8, "\xEF\xBF\xBD\xEF\xBF\xBD line\n"},
        {7, "\xEF\xBF\xBD line\n"},
        {log.size(), log},
        {log.size() + 1, log},
        {18446744073709551615ull, log},
    };
    for (const auto& c : cases) EXPECT_EQ(tail(c.max_bytes), c.text) << (c.max_bytes ? *c.max_bytes : 0);
}

TEST_F(LogTail, NeverMoreThanSixteenMebibytes) {
    // Ten bytes over the bound of 16777216. The digits in front are exactly what must be dropped,
    // and the closing z shows that the end was kept.
    std::string log(16777216 + 10, 'a');
    log.replace(0, 10, "0123456789");
    log.back() = 'z';
    write_log(log);
    // No limit and a limit one above the bound must both be brought down to it.
    for (std::optional<std::uint64_t> max : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(16777217)}) {
        const std::string t = tail(max);
        ASSERT_EQ(t.size(), 16777216u);
        EXPECT_EQ(t, log.substr(10));
    }
}

TEST_F(LogTail, AFolderInPlaceOfTheFileIsAnError) {
    // Makes a folder with the log file's own name. Unlike a missing file, which reads as empty,
    // this has to be told as an error.
    std::filesystem::create_directories(file);
    auto r = read_log_tail(app.handle(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

TEST_F(LogTail, ThroughTheDispatcher) {
    write_log("tail\n");
    // An explicit null counts as no limit. The text "10" further down is refused and not converted
    // to a number.
    auto ok = app.call("read_log_tail", Value{{"maxBytes", nullptr}});
    ASSERT_TRUE(ok->ok);
    EXPECT_EQ(ok->value, "tail\n");
    auto bad = app.call("read_log_tail", Value{{"maxBytes", "10"}});
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->value, "invalid args `maxBytes` for command `read_log_tail`: invalid type: string \"10\", expected u64");
}

}  // namespace
}  // namespace kelo::agent
