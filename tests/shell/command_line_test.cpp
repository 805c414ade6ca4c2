/*
 * Pins how a Windows command line is written, split and used to find a program, working on plain
 * strings so that no Windows process is needed. Arguments go through build_windows_command_line,
 * and a second test feeds the result to split_windows_command_line, so writer and reader have to
 * agree. The splitter also has its own table of lines the writer need not produce. The program
 * search gets a fake existence check in place of the disk.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/command_line.h"

namespace kelo::shell {
namespace {

TEST(WindowsCommandLine, WritesEachArgumentByTheQuotingRules) {
    struct Case {
        std::string arg;
        std::string written;
    };
    // Quotes go round an argument only when it is empty or holds a space or tab; a quote alone is
    // just escaped. In a\"b one backslash stands before the quote, so 2 * 1 + 1 = 3 are written.
    const Case cases[] = {
        {"dir", "dir"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\"b", "a\\\"b"},
        {"a\\\"b", "a\\\\\\\"b"},                         // n backslashes before a quote: 2n + 1
        {"C:\\dir\\", "C:\\dir\\"},                        // bare: trailing backslashes stay single
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},            // enclosed: trailing backslashes doubled
        {"type \"C:\\My Files\\a.txt\"", "\"type \\\"C:\\My Files\\a.txt\\\"\""},
        {"a\\b c", "\"a\\b c\""},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
    };
    for (const auto& c : cases) {
        auto line = build_windows_command_line("cmd", {"/C", c.arg});
        ASSERT_TRUE(line.ok()) << line.error();
        EXPECT_EQ(*line, "\"cmd\" /C " + c.written) << c.arg;
    }
}

TEST(WindowsCommandLine, RefusesANul) {
    // The explicit lengths matter: built from the bare literal, the string would end at the NUL
    // and the refusal would never be reached.
    EXPECT_EQ(build_windows_command_line("cmd", {"/C", std::string("a\0b", 3)}).error(), kNulInData);
    EXPECT_EQ(build_windows_command_line(std::string("c\0md", 4), {}).error(), kNulInData);
}

TEST(WindowsCommandLine, TheChildReadsBackWhatWasWritten) {
    const std::vector<std::vector<std::string>> sets = {
        {"/C", "echo hi"},
        {"", "", ""},
        {"\"", "\\", "\\\\", "\\\"", "a\\\\\"b c"},
        {"trailing\\ ", " \\", "x\\\\", "end\\\\ \\"},
        {"\"\"", "\" \"", "a\"\"b"},
        {"tab\there", "new\nline", "\xE2\x82\xAC"},
    };
    for (const auto& args : sets) {
        auto line = build_windows_command_line("C:\\Windows\\System32\\cmd.exe", args);
        ASSERT_TRUE(line.ok());
        auto back = split_windows_command_line(*line);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.front(), "C:\\Windows\\System32\\cmd.exe");
        // The first entry is the program, so only the rest is compared with the arguments; empty
        // ones must survive as entries of their own.
        EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), args) << *line;
    }
}

TEST(WindowsCommandLine, SplitsLikeTheCRuntime) {
    struct Case {
        std::string line;
        std::vector<std::string> argv;
    };
    // Inside quotes a doubled quote yields one literal quote. Two backslashes before a quote yield
    // one, and the quote then opens a quoted part, which is how a\\"b c" becomes a\b c.
    const Case cases[] = {
        {"prog a b", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\p.exe\" x", {"C:\\Program Files\\p.exe", "x"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\b", {"p", "a\\b"}},
        {"p   ", {"p"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.argv) << c.line;
}

TEST(WindowsProgramSearch, LooksInTheFixedOrderAndThenPath) {
    const ProgramSearch search{"C:\\App", "C:\\Windows\\System32", "C:\\Windows", "C:\\Tools;;D:\\Bin\\;"};
    struct Case {
        std::set<std::string> present;
        std::string found;  // empty: not found
    };
    const Case cases[] = {
        {{"C:\\App\\cmd.exe", "C:\\Windows\\System32\\cmd.exe"}, "C:\\App\\cmd.exe"},
        {{"C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\cmd.exe"}, "C:\\Windows\\System32\\cmd.exe"},
        {{"C:\\Windows\\cmd.exe", "C:\\Tools\\cmd.exe"}, "C:\\Windows\\cmd.exe"},
        {{"C:\\Tools\\cmd.exe", "D:\\Bin\\cmd.exe"}, "C:\\Tools\\cmd.exe"},
        {{"D:\\Bin\\cmd.exe"}, "D:\\Bin\\cmd.exe"},
        {{"cmd.exe", ".\\cmd.exe", "C:\\App\\cmd"}, ""},  // the current folder is not searched
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        auto found = find_windows_program("cmd", search, [&](const std::string& p) {
            // Each path asked about is recorded, so the test sees the probes as well as the
            // answer.
            asked.push_back(p);
            return c.present.count(p) > 0;
        });
        if (c.found.empty()) {
            EXPECT_EQ(found.error(), kProgramNotFound);
            // Three fixed folders plus C:\Tools and D:\Bin make five.
            EXPECT_EQ(asked.size(), 5u);  // the empty PATH entries were skipped
        } else {
            ASSERT_TRUE(found.ok());
            EXPECT_EQ(*found, c.found);
        }
    }
}

}  // namespace
}  // namespace kelo::shell
