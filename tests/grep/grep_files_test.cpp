// The content search over a temporary tree: what is searched, how result
// lines look, the limits and the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent_tools/grep/grep_files.h"
#include "support/quote.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using agent::grep_files;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    if (text.empty()) return out;
    for (;;) {
        const auto feed = text.find('\n', start);
        out.push_back(text.substr(start, feed - start));
        if (feed == std::string::npos) return out;
        start = feed + 1;
    }
}

class Grep : public TempDirTest {
protected:
    std::string search(const std::string& pattern, const std::string& path,
                       std::optional<std::string> include = std::nullopt, bool fold = false) {
        auto out = grep_files(pattern, path, include, fold);
        EXPECT_TRUE(out.ok()) << out.error();
        return out.ok() ? *out : std::string();
    }
    std::string rel(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(Grep, SearchesTextFilesOfEveryEncodingAndPassesOverTheRest) {
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(dir / ".hidden");
    put(at("a/b/plain.txt"), "one needle\nnothing\n");
    put(at(".hidden/h.txt"), "hidden needle\n");
    // UTF-16LE with its byte-order mark: NUL bytes early, decoded.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("utf16 needle\n")) utf16 += std::string{c, '\0'};
    put(at("a/wide.txt"), utf16);
    // windows-1251, not valid UTF-8: decoded.
    put(at("a/cyr.txt"), "\xEF\xF0\xE8\xE2\xE5\xF2 \xE8\xE3\xEE\xEB\xEA\xE0 needle \xEC\xE8\xF0\n");
    // Binary data that the decoder refuses yields nothing.
    put(at("a/blob.bin"), std::string("\x7F" "ELF\x02\x01\x01\0\0\0\0\0needle\0\0\x03\0\x3E\0", 24));
    // Links to a file and to a folder are not followed.
    fs::create_symlink(at("a/b/plain.txt"), at("link.txt"));
    fs::create_directory_symlink(at("a/b"), at("linkdir"));
    // A FIFO is not read.
    ASSERT_EQ(::mkfifo(at("a/fifo.txt").c_str(), 0600), 0);

    auto lines = lines_of(search("needle", dir.string()));
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected = {
        rel(".hidden/h.txt") + ":1:hidden needle",
        rel("a/b/plain.txt") + ":1:one needle",
        rel("a/cyr.txt") + ":1:привет иголка needle мир",
        rel("a/wide.txt") + ":1:utf16 needle",
    };
    EXPECT_EQ(lines, expected);

    // A Cyrillic word in the legacy file, and the root link to a folder is entered.
    EXPECT_EQ(search("иголка", at("a/cyr.txt")), at("a/cyr.txt") + ":1:привет иголка needle мир");
    EXPECT_EQ(search("needle", at("linkdir")), at("linkdir") + "/plain.txt:1:one needle");
}

TEST_F(Grep, DisplayPathsKeepTheArgumentAsPassed) {
    fs::create_directories(dir / "dir" / "sub");
    put(at("dir/sub/f.txt"), "hit\n");
    const std::string cwd = fs::current_path().string();
    fs::current_path(dir);
    const struct {
        const char* path;
        const char* line;
    } cases[] = {
        {".", "./dir/sub/f.txt:1:hit"},
        {"dir", "dir/sub/f.txt:1:hit"},
        {"dir/", "dir/sub/f.txt:1:hit"},
        {"./dir//", "./dir//sub/f.txt:1:hit"},
        {"dir/sub/f.txt", "dir/sub/f.txt:1:hit"},
    };
    for (const auto& c : cases) EXPECT_EQ(search("hit", c.path), c.line) << c.path;
    fs::current_path(cwd);
}

TEST_F(Grep, LinesAreSplitNumberedAndCut) {
    const std::string long_line = std::string(600, 'x');
    const std::string wide_500 = [] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "\xE2\x82\xAC";  // EURO SIGN, three bytes
        return s;
    }();
    put(at("f.txt"), "\xEF\xBB\xBFword first\r\n\nlone\rcr\r\n" + long_line + "\n" + wide_500 + "\n" + wide_500 +
                         "z\nlast\r");
    const std::string f = at("f.txt");
    struct Case {
        const char* pattern;
        std::string answer;
    };
    const Case cases[] = {
        // The byte-order mark stays on line 1, so ^word does not match it.
        {"word", f + ":1:\xEF\xBB\xBFword first"},
        {"^word", ""},
        {"first$", f + ":1:\xEF\xBB\xBFword first"},
        {"^$", f + ":2:"},
        {"lone\rcr$", f + ":3:lone\rcr"},
        {"^x+$", f + ":4:" + std::string(500, 'x') + "\xE2\x80\xA6"},
        // 500 characters of three bytes each are shown whole; a 501st is cut.
        {"^\xE2\x82\xAC+$", f + ":5:" + wide_500},
        {"z$", f + ":6:" + wide_500 + "\xE2\x80\xA6"},
        // A final line without a line feed keeps its carriage return.
        {"last$", ""},
        {"last\r$", f + ":7:last\r"},
        {"nowhere", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.pattern, f), c.answer) << c.pattern;

    // A line of exactly 500 characters is shown whole.
    put(at("g.txt"), std::string(500, 'y'));
    EXPECT_EQ(search("y", at("g.txt")), at("g.txt") + ":1:" + std::string(500, 'y'));
    // The empty pattern matches every line, the empty ones too; an empty file has none.
    put(at("h.txt"), "a\n\nb\n");
    put(at("empty.txt"), "");
    EXPECT_EQ(search("", at("h.txt")), at("h.txt") + ":1:a\n" + at("h.txt") + ":2:\n" + at("h.txt") + ":3:b");
    EXPECT_EQ(search("", at("empty.txt")), "");
}

TEST_F(Grep, StopsAtTheHundredthLine) {
    std::string many;
    for (int i = 1; i <= 150; ++i) many += "match " + std::to_string(i) + "\n";
    put(at("a.txt"), many);
    put(at("b.txt"), many);
    for (const char* pattern : {"match", "^m\\w+ \\d+$"}) {  // with and without a literal to look for first
        const auto lines = lines_of(search(pattern, dir.string()));
        ASSERT_EQ(lines.size(), 100u) << pattern;
        EXPECT_EQ(lines.back().substr(lines.back().rfind(':') - 3), "100:match 100");
    }
}

TEST_F(Grep, FilesAboveTheSizeLimitAreSkipped) {
    const std::size_t limit = agent::kGrepMaxFileBytes;
    put(at("at_limit.txt"), "needle\n" + std::string(limit - 7, 'a'));
    put(at("over_limit.txt"), "needle\n" + std::string(limit - 6, 'a'));
    ASSERT_EQ(fs::file_size(at("at_limit.txt")), limit);
    EXPECT_EQ(search("needle", dir.string()), at("at_limit.txt") + ":1:needle");
}

TEST_F(Grep, IncludeFiltersByFileName) {
    fs::create_directories(dir / "src");
    for (const char* name : {"src/main.rs", "lib.rs", "notes.txt", "app.ts", "x.{ts,tsx}"}) put(at(name), "hit\n");
    const auto names = [&](const std::string& glob) {
        auto lines = lines_of(search("hit", dir.string(), glob));
        std::vector<std::string> out;
        for (auto& l : lines) out.push_back(fs::path(l.substr(0, l.find(':'))).filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names("*.rs"), (V{"lib.rs", "main.rs"}));
    EXPECT_EQ(names("**/*.rs"), (V{"lib.rs", "main.rs"}));
    EXPECT_EQ(names("src/*.rs"), V{});
    EXPECT_EQ(names("*.{ts,tsx}"), V{"x.{ts,tsx}"});
    EXPECT_EQ(names("*.TXT"), V{});
    EXPECT_EQ(names(""), V{});
    EXPECT_EQ(names("notes.txt"), V{"notes.txt"});
}

TEST_F(Grep, FailuresComeInOrderAndNameThePath) {
    struct Case {
        const char* pattern;
        std::optional<std::string> include;
        std::string path;
        std::string error;
    };
    const std::string missing = at("missing");
    // A path far past any the system takes is quoted, not echoed whole.
    const std::string huge = at(std::string(10000, 'x'));
    const Case cases[] = {
        {"(", std::string("a***"), missing, "Invalid pattern: regex parse error:\n    (\n    ^\nerror: unclosed group"},
        {"a", std::string("a***"), missing,
         "Invalid glob: Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
        {"a", std::string("a["), missing, "Invalid glob: Pattern syntax error near position 1: invalid range pattern"},
        {"a", std::nullopt, missing, missing + ": No such file or directory (os error 2)"},
        {"a", std::nullopt, "", ": No such file or directory (os error 2)"},
        {"a", std::nullopt, huge, quote::path(huge) + ": File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        auto out = grep_files(c.pattern, c.path, c.include, false);
        ASSERT_FALSE(out.ok()) << c.pattern;
        ASSERT_LE(out.error().size(), quote::kMaxQuotedPath + 100);
        EXPECT_EQ(out.error(), c.error);
    }
}

TEST_F(Grep, WordBoundariesAndScriptsReachTheResultLines) {
    put(at("ru.txt"), "прибор\nпри этом\nсопри\n");
    EXPECT_EQ(search("\\bпри\\b", at("ru.txt")), at("ru.txt") + ":2:при этом");
    put(at("zh.txt"), "、\n漢\n。\n");
    EXPECT_EQ(search("^\\p{Han}$", at("zh.txt")), at("zh.txt") + ":2:漢");
}

TEST_F(Grep, ACountedRepetitionPastTheSizeLimitIsRefusedAtOnce) {
    put(at("a.txt"), std::string(100000, 'a') + "\n");
    const auto begin = std::chrono::steady_clock::now();
    for (const char* pattern : {"(a{1000}){1000}", "((a{100}){100}){100}"}) {
        auto out = grep_files(pattern, at("a.txt"), std::nullopt, false);
        ASSERT_FALSE(out.ok()) << pattern;
        EXPECT_EQ(out.error(), "Invalid pattern: Compiled regex exceeds size limit of 10485760 bytes.");
    }
    // A bound for a hang, not a measure of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST_F(Grep, AFolderThatCannotBeListedIsPassedOverBelowTheRoot) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    fs::create_directories(dir / "closed");
    put(at("closed/x.txt"), "hit\n");
    put(at("open.txt"), "hit\n");
    ASSERT_EQ(::chmod(at("closed").c_str(), 0), 0);
    EXPECT_EQ(search("hit", dir.string()), at("open.txt") + ":1:hit");
    auto root = grep_files("hit", at("closed"), std::nullopt, false);
    EXPECT_FALSE(root.ok());
    EXPECT_EQ(root.error(), at("closed") + ": Permission denied (os error 13)");
    ::chmod(at("closed").c_str(), 0700);
}

}  // namespace
}  // namespace kelo::testing

namespace kelo::testing {
namespace {

TEST_F(Grep, ReadsAreBoundedWhateverTheListedSize) {
    // A device is never read (it would never end); a file whose listed size is
    // 0 is still read to its end.
    EXPECT_EQ(search("x", "/dev/zero"), "");
    EXPECT_EQ(search("^Name:", "/proc/self/status").rfind("/proc/self/status:1:Name:", 0), 0u);
}

}  // namespace
}  // namespace kelo::testing
