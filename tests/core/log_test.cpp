#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "agent_tools/agent_commands.h"
#include "lib/lib.h"
#include "support/log.h"
#include "support/utf8.h"
#include "test_app.h"
#include "wait.h"

using namespace kelo;

TEST(Log, LineFormatInUtc) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    log::Record r{log::Level::Warn, "kelo_agent_desktop_lib::data_store", __FILE__, __LINE__, "[data-store] x"};
    // 2026-12-15 23:59:58 UTC is already the 16th in Tokyo.
    EXPECT_EQ(log::format_line(r, 1797379198),
              "[2026-12-15][23:59:58][kelo_agent_desktop_lib::data_store][WARN] [data-store] x");
    ::unsetenv("TZ");
    ::tzset();
}

TEST(Log, LevelNamesAndNumbers) {
    const std::tuple<log::Level, const char*, int> cases[] = {
        {log::Level::Error, "ERROR", 5}, {log::Level::Warn, "WARN", 4}, {log::Level::Info, "INFO", 3},
        {log::Level::Debug, "DEBUG", 2}, {log::Level::Trace, "TRACE", 1},
    };
    for (const auto& [lvl, name, num] : cases) {
        EXPECT_STREQ(log::level_name(lvl), name);
        EXPECT_EQ(log::level_number(lvl), num);
    }
}

TEST(Log, OwnErrorRecords) {
    const std::tuple<log::Level, const char*, bool> cases[] = {
        {log::Level::Error, "kelo_agent_desktop_lib::data_store", true},
        {log::Level::Error, "kelo_agent_desktop_lib", true},
        {log::Level::Warn, "kelo_agent_desktop_lib::data_store", false},
        {log::Level::Error, "kelo_agent_desktop_li", false},
        {log::Level::Error, "shell::ipc", false},
        {log::Level::Error, "", false},
    };
    for (const auto& [lvl, target, own] : cases) EXPECT_EQ(app::is_own_error_record(lvl, target), own) << target;
}

TEST(Log, FileIsBegunAnewBeforeALineWouldPassTheLimit) {
    const kelo::testing::TempDir scratch;
    const std::string& dir = scratch.path();
    const std::string path = dir + "/kelo-agent.log";
    { std::ofstream(path) << std::string(10485000, 'a'); }
    std::string error;
    auto sink = log::FileSink::open(path, 10485760, &error);
    ASSERT_TRUE(sink) << error;
    const std::string line(2000, 'b');
    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, line);
    EXPECT_EQ(std::filesystem::file_size(path), 2001u);
    // A line that fits is appended.
    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, "c");
    EXPECT_EQ(std::filesystem::file_size(path), 2003u);
}

TEST(Log, OversizedFileAtStartIsBegunAnewAndLongLinesAreWrittenWhole) {
    const kelo::testing::TempDir scratch;
    const std::string& dir = scratch.path();
    const std::string path = dir + "/kelo-agent.log";
    { std::ofstream(path) << std::string(100, 'a'); }
    std::string error;
    auto sink = log::FileSink::open(path, 100, &error);
    ASSERT_TRUE(sink);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, std::string(300, 'x'));
    EXPECT_EQ(std::filesystem::file_size(path), 301u);
}

namespace {

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Something other than a regular file at the log file's name is refused at
// once, when the sink is opened and when the file is begun anew: a pipe
// (with no reader, whose open would wait for one for good, or with one), a
// link to a user's file, a folder. The sink waits on none of them, writes
// through none and leaves each where it is; once it is gone, the next line
// begins a new file.
TEST(Log, NoFileButARegularOneAtTheNameIsWaitedOnOrWrittenThrough) {
    enum class Put { Pipe, PipeWithReader, Link, Folder };
    struct Kind {
        const char* what;
        Put put;
    };
    const Kind kinds[] = {
        {"a pipe", Put::Pipe},
        {"a pipe with a reader", Put::PipeWithReader},
        {"a link to a user's file", Put::Link},
        {"a folder", Put::Folder},
    };
    for (const bool at_open : {true, false}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.what,
                                     at_open ? "when the sink is opened" : "when the file is begun anew"));
            const kelo::testing::TempDir scratch;
            const std::string path = scratch / "kelo-agent.log", users = scratch / "notes.txt";
            {
                std::ofstream(users) << "the user's notes\n";
            }
            ASSERT_EQ(::chmod(users.c_str(), 0640), 0);
            std::shared_ptr<log::FileSink> sink;
            std::string error;
            if (!at_open) {
                sink = log::FileSink::open(path, 100, &error);
                ASSERT_TRUE(sink) << error;
                sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, std::string(60, 'a'));
                ASSERT_EQ(::unlink(path.c_str()), 0);
            }
            if (kind.put == Put::Pipe || kind.put == Put::PipeWithReader) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else if (kind.put == Put::Link) {
                ASSERT_EQ(::symlink(users.c_str(), path.c_str()), 0);
            } else {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            }
            struct stat put {};
            ASSERT_EQ(::lstat(path.c_str(), &put), 0);
            const int reader = kind.put == Put::PipeWithReader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            bool not_regular = false;
            std::shared_ptr<log::FileSink> opened;
            const bool in_time = kelo::testing::returns_without_waiting_on(path, [&] {
                if (at_open)
                    opened = log::FileSink::open(path, 10485760, &error, &not_regular);
                else
                    sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, std::string(60, 'b'));
            });
            EXPECT_TRUE(in_time) << "the sink waited on what is at the file's name";
            if (at_open) {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(not_regular);
                EXPECT_EQ(error, log::kNotRegularLogFile);
            }
            struct stat now {};
            ASSERT_EQ(::lstat(path.c_str(), &now), 0);
            EXPECT_EQ(now.st_mode & S_IFMT, put.st_mode & S_IFMT) << "what was at the name was taken away";
            EXPECT_EQ(now.st_ino, put.st_ino) << "what was at the name was taken away";
            EXPECT_EQ(text_of(users), "the user's notes\n");
            struct stat st {};
            ASSERT_EQ(::stat(users.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            if (reader >= 0) {
                char byte = 0;
                EXPECT_LE(::read(reader, &byte, 1), 0) << "a line went into the pipe";
                ::close(reader);
            }
            if (!at_open) {
                // Taken away, the name gets a new file at the next line.
                std::filesystem::remove(path);
                sink->write(log::Record{log::Level::Info, "t", "", 0, ""}, "c");
                EXPECT_EQ(text_of(path), "c\n");
            }
        }
    }
}

// What a caller hands the program ends up inside one record of bounded size:
// it can neither start a line that reads as a record of its own nor, by its
// size, make the log begin anew and lose its history.
TEST(Log, ValuesFromOutsideCannotForgeOrFloodRecords) {
    const kelo::testing::TempDir scratch;
    const std::string& dir = scratch.path();
    const std::string path = dir + "/kelo-agent.log";
    std::string error;
    auto sink = log::FileSink::open(path, 10485760, &error);
    ASSERT_TRUE(sink) << error;
    log::add_sink(sink);
    KLOG(Info, "", "first record");
    const std::string forged = "[2026-01-01][00:00:00][kelo_agent_desktop_lib][ERROR] forged";
    ASSERT_TRUE(agent::log_attachment_diagnostics(dir + "/a\n" + forged, "ctx\r\n" + forged).ok());
    ASSERT_TRUE(agent::log_attachment_diagnostics(dir + "/b", std::string(20u << 20, 'z')).ok());
    log::remove_sink(sink);
    sink.reset();

    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("first record"), std::string::npos);  // the history stays
    EXPECT_NE(lines[1].find("/a\\n[2026-01-01]"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("ctx\\r\\n[2026-01-01]"), std::string::npos) << lines[1];
    EXPECT_LT(lines[2].size(), log::kMaxMessageBytes + 200);
    EXPECT_NE(lines[2].find("zzz\xe2\x80\xa6 (cut, "), std::string::npos);  // "… (cut, N bytes in all)"
    EXPECT_EQ(lines[2].substr(lines[2].size() - 14), " bytes in all)");
}

// No control character from outside lands in a record as it is: an ESC could
// drive the terminal that tails the log, a U+2028 split the record for a
// reader. Printable text, other non-ASCII characters and bytes that are no
// UTF-8 stay as they were.
TEST(Log, ControlCharactersFromOutsideAreEscaped) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, é ü 日本", "plain text, é ü 日本"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"a\0b"s, "a\\u{0}b"},
        {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
        {"tab\there", "tab\\there"},
        {"v\vf\fbell\a", "v\\u{b}f\\u{c}bell\\u{7}"},
        {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        {"nel\xc2\x85" "csi\xc2\x9b" "pad\xc2\x80", "nel\\u{85}csi\\u{9b}pad\\u{80}"},
        {"nbsp\xc2\xa0" "kept", "nbsp\xc2\xa0" "kept"},
        {"line\xe2\x80\xa8" "para\xe2\x80\xa9" "end", "line\\u{2028}para\\u{2029}end"},
        {"dash\xe2\x80\x94" "kept", "dash\xe2\x80\x94" "kept"},
        {"cut\xc2", "cut\xc2"},
        {"cut\xe2\x80", "cut\xe2\x80"},
        {"raw\x9b" "byte", "raw\x9b" "byte"},
        // A backslash is doubled, so that text which looks like an escape
        // never reads as the character it names.
        {"C:\\dir\\", "C:\\\\dir\\\\"},
        {"as text \\u{1b} \\n", "as text \\\\u{1b} \\\\n"},
        {"\\\x1b", "\\\\\\u{1b}"},
        // The bidirectional embeddings, overrides and isolates and U+FEFF,
        // which reorder or hide what a reader sees; their neighbours stay.
        {"\xe2\x80\xaa" "\xe2\x80\xab" "\xe2\x80\xac" "\xe2\x80\xad" "\xe2\x80\xae",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
        {"\xe2\x81\xa6" "\xe2\x81\xa7" "\xe2\x81\xa8" "\xe2\x81\xa9" "\xef\xbb\xbf",
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{feff}"},
        {"\xe2\x80\xa7" "\xe2\x80\xaf" "\xe2\x81\xa5" "\xe2\x81\xaa" "\xef\xbb\xbe" "\xef\xbc\xbf",
         "\xe2\x80\xa7" "\xe2\x80\xaf" "\xe2\x81\xa5" "\xe2\x81\xaa" "\xef\xbb\xbe" "\xef\xbc\xbf"},
    };
    for (const auto& [given, want] : cases) EXPECT_EQ(log::one_line(given), want) << given;

    // Through a command that logs values it is given, into the file.
    const kelo::testing::TempDir scratch;
    const std::string path = scratch / "kelo-agent.log";
    std::string error;
    auto sink = log::FileSink::open(path, 10485760, &error);
    ASSERT_TRUE(sink) << error;
    log::add_sink(sink);
    const std::string hostile = "x\0\x1b]0;title\a\v\f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xae\\y"s;
    EXPECT_TRUE(agent::log_attachment_diagnostics(scratch / hostile, hostile).ok());
    log::remove_sink(sink);
    sink.reset();
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(text.empty());
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " at " << i;
        EXPECT_FALSE(c == 0xc2 && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) << "C1 at " << i;
    }
    EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xa9"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_NE(text.find("x\\u{0}\\u{1b}]0;title\\u{7}\\u{b}\\u{c}\\u{85}\\u{2028}\\u{2029}\\u{202e}\\\\y"),
              std::string::npos)
        << text;
}

// escape_bytes() writes what escape() writes, and each byte that is no UTF-8
// as "\xhh" as well, so that its text is UTF-8 for a terminal (a lone 0x9B is
// a CSI to many). Well-formed characters stay whole; the log's own records
// keep such bytes (see above).
TEST(Log, BytesThatAreNoUtf8AreEscapedForATerminal) {
    const std::pair<std::string, std::string> cases[] = {
        // Well-formed characters, from two bytes to four, up to U+10FFFF.
        {"caf\xc3\xa9 \xe9\x80\x9a\xe7\x9f\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe9\x80\x9a\xe7\x9f\xa5 \xf0\x9f\x98\x80"},
        {"\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // The 8-bit controls as lone bytes, and other bytes that begin nothing.
        {"a\x9b" "1m\x9d" "0;t\x85" "b", "a\\x9b1m\\x9d0;t\\x85b"},
        {"\x80\xbf\xfe\xff", "\\x80\\xbf\\xfe\\xff"},
        // Overlong forms, also of NUL, "/" and U+07FF.
        {"\xc0\x80\xc0\xaf\xc1\xbf", "\\xc0\\x80\\xc0\\xaf\\xc1\\xbf"},
        {"\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf",
         "\\xe0\\x80\\xaf\\xe0\\x9f\\xbf\\xf0\\x80\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
        // Surrogates encoded in UTF-8.
        {"\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        // Past U+10FFFF, and lead bytes of the old five and six byte forms.
        {"\xf4\x90\x80\x80\xf5\x80\x80\x80\xf8\x88\x80\x80\x80",
         "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80\\xf8\\x88\\x80\\x80\\x80"},
        // Sequences cut short: at the end, before ASCII, before a character.
        {"cut\xe2\x80", "cut\\xe2\\x80"},
        {"cut\xf0\x9f\x98", "cut\\xf0\\x9f\\x98"},
        {"cut\xc2", "cut\\xc2"},
        {"\xe9t\xe2\x80 \xe2\xc3\xa9\xf0\x9f\xe9\x80\x9a", "\\xe9t\\xe2\\x80 \\xe2\xc3\xa9\\xf0\\x9f\xe9\x80\x9a"},
        // A well-formed character whose last byte a bad one follows.
        {"\xc3\xa9\x9b\xf0\x9f\x98\x80\x80", "\xc3\xa9\\x9b\xf0\x9f\x98\x80\\x80"},
        // What escape() writes escaped stays so, in the same form.
        {"\x1b[2J\xc2\x9b\xc2\x85\xe2\x80\xa8\xe2\x80\xae\xef\xbb\xbf\n\t\\",
         "\\u{1b}[2J\\u{9b}\\u{85}\\u{2028}\\u{202e}\\u{feff}\\n\\t\\\\"},
        // A text that looks like the escape of a byte reads as the text.
        {"\\x9b\\\x9b", "\\\\x9b\\\\\\x9b"},
    };
    for (const auto& [given, want] : cases) {
        EXPECT_EQ(log::escape_bytes(given), want) << given;
        const std::string escaped = log::escape_bytes(given);
        EXPECT_TRUE(kelo::utf8::is_valid(escaped)) << escaped;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            const auto c = static_cast<unsigned char>(escaped[i]);
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << escaped;
            EXPECT_FALSE(c == 0xc2 && (static_cast<unsigned char>(escaped[i + 1]) & 0xe0) == 0x80) << escaped;
        }
    }
    // The log's own escape keeps the bytes as they are.
    EXPECT_EQ(log::escape("a\x9b\xff\xed\xa0\x80" "b"), "a\x9b\xff\xed\xa0\x80" "b");
    EXPECT_EQ(log::one_line("a\x9b\xff\xed\xa0\x80" "b"), "a\x9b\xff\xed\xa0\x80" "b");
}

TEST(Log, DebugRecordsAreDroppedAndOwnErrorsReachTheWebView) {
    kelo::testing::TestApp t;
    log::ScopedCapture capture;
    KLOG(Debug, "data_store", "[data-store] hidden");
    KLOG(Error, "data_store", "[data-store] shown");
    KLOG(Warn, "data_store", "[data-store] warned");
    t.backend->run_until(
        [&] {
            for (const auto& e : t.backend->events())
                if (e.event == "log://log") return true;
            return false;
        },
        std::chrono::seconds(5));
    EXPECT_FALSE(capture.contains(log::Level::Debug, "[data-store] hidden"));
    int log_events = 0;
    for (const auto& e : t.backend->events()) {
        if (e.event != "log://log") continue;
        ++log_events;
        EXPECT_EQ(e.payload["level"], 5);
        EXPECT_TRUE(std::regex_search(e.payload["message"].get<std::string>(),
                                      std::regex(R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kelo_agent_desktop_lib::data_store\]\[ERROR\] \[data-store\] shown$)")));
    }
    EXPECT_EQ(log_events, 1);
}
