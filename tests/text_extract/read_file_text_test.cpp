/*
 * Checks how a file on disk becomes numbered lines of text, and which message comes back when it
 * cannot. format_numbered_lines is tested alone on strings; the other tests work in a temporary
 * directory of their own and pass paths to read_file_text, whose result is either a value read as
 * a string or an error text. Error texts are compared whole or by a fixed part, so a change of
 * wording in the reader shows up here. The tests rely on POSIX for getpid, mkfifo and /dev/zero.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "agent_tools/agent_commands.h"
#include "file_ops/read_file_text.h"
#include "support/log.h"

namespace fs = std::filesystem;
using kelo::agent::read_file_text;
using kelo::file_ops::format_numbered_lines;

namespace {

class ReadFileText : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep paths apart, so test programs running side by
        // side do not delete each other's files.
        dir_ = fs::temp_directory_path() / ("kelo_rft_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        // Binary mode keeps "\r\n" as given. The stream is a temporary that closes at the end of
        // the statement, so the bytes are written out before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    fs::path dir_;
};

// The offset counts lines to skip while the printed numbers count from 1, so offset 1 and limit 1
// on three lines give "2\tb". One "\r" before "\n" belongs to the line end, other ones stay text,
// and a final "\n" opens no further line. With offset 1 and limit kMax, a plain 64-bit sum would
// wrap to 0 and lose both remaining lines.
TEST(FormatNumberedLines, Windows) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::string text;
        std::uint64_t offset, limit;
        std::string out;
    } cases[] = {
        {"a\r\nb\n", 0, 2000, "1\ta\n2\tb"},
        {"a\n\nb", 0, 2000, "1\ta\n2\t\n3\tb"},
        {"a\rb", 0, 2000, "1\ta\rb"},
        {"a\r\r\nb", 0, 2000, "1\ta\r\n2\tb"},
        {"a\nb\nc", 1, 1, "2\tb"},
        {"a\nb\nc", 3, 5, ""},
        {"a\nb\nc", 9, 5, ""},
        {"a\nb\nc", 0, 0, ""},
        {"a\nb\nc", 1, kMax, "2\tb\n3\tc"},
        {"", 0, 2000, ""},
        {"\n", 0, 2000, "1\t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_numbered_lines(c.text, c.offset, c.limit), c.out) << testing::PrintToString(c.text);
    }
    std::string many;
    for (int i = 1; i <= 2500; ++i) many += "l" + std::to_string(i) + "\n";
    const std::string window = format_numbered_lines(many, 0, 2000);
    EXPECT_EQ(window.substr(window.rfind('\n') + 1), "2000\tl2000");
}

TEST_F(ReadFileText, NumbersTheLinesOfAFile) {
    const std::string path = write("a.txt", "a\r\nb\n");
    auto r = read_file_text(path, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->get<std::string>(), "1\ta\n2\tb");
    auto w = read_file_text(write("c.txt", "a\nb\nc"), 1, 1);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->get<std::string>(), "2\tb");
}

TEST_F(ReadFileText, EmptyAndBlankFiles) {
    // Has to exist before the reads it watches: an empty file succeeds and logs nothing, while a
    // file of white space alone is an error and adds one warning.
    kelo::log::ScopedCapture capture;
    auto empty = read_file_text(write("empty.txt", ""), std::nullopt, std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->get<std::string>(), "");
    EXPECT_TRUE(capture.records().empty());

    const std::string blank = write("blank.txt", "  \n\n \n");
    auto r = read_file_text(blank, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No text could be extracted from " + blank +
                             ". The document may contain only images (e.g. scanned pages); ask the user for a PDF "
                             "export so it can be viewed directly.");
    ASSERT_EQ(capture.records().size(), 1u);
    const auto rec = capture.records()[0];
    EXPECT_EQ(rec.level, kelo::log::Level::Warn);
    EXPECT_EQ(rec.target, "kelo_agent_desktop_lib::file_ops");
    EXPECT_EQ(rec.message, "[file-ops] read_file_text extracted no text: " + blank);

    // An RTF document without text is blank too.
    EXPECT_FALSE(read_file_text(write("empty.rtf", "{\\rtf1 {\\header x}}"), std::nullopt, std::nullopt).ok());
}

TEST_F(ReadFileText, Failures) {
    auto missing = read_file_text((dir_ / "missing.txt").string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto folder = read_file_text(dir_.string(), std::nullopt, std::nullopt);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

    auto nul = read_file_text(std::string("a\0b", 3), std::nullopt, std::nullopt);
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");

    // Bytes that are not text: the extraction's sentence, unchanged.
    auto binary = read_file_text(write("x.bin", std::string("\x7F" "ELF\0\0\0\0\1\2\3", 11)), std::nullopt, std::nullopt);
    ASSERT_FALSE(binary.ok());
    // rfind from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(binary.error().rfind("Binary file (.bin), not a text file.", 0), 0u) << binary.error();
}

TEST_F(ReadFileText, SpecialFilesAreRefusedWithoutBlocking) {
    // Opening a named pipe for reading normally waits for a writer, and /dev/zero never ends, so a
    // reader that did not check the file type first could hang here instead of failing.
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = read_file_text(fifo, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not a regular file"), std::string::npos);

    auto dev = read_file_text("/dev/zero", std::nullopt, std::nullopt);
    ASSERT_FALSE(dev.ok());
    EXPECT_NE(dev.error().find("not a regular file"), std::string::npos);
}

TEST_F(ReadFileText, SizeLimit) {
    const std::string over = (dir_ / "over.txt").string();
    { std::ofstream(over, std::ios::binary); }
    // resize_file extends the file with zeros, so the test need not write them itself. The size is
    // one byte over 100 * 1048576.
    fs::resize_file(over, 104857601);
    auto r = read_file_text(over, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "File is too large to read as text (100 MB). Inspect or split it with local commands via Bash instead.");
    // One byte short of 150 * 1048576 must read as 149, so the megabytes are rounded down.
    fs::resize_file(over, 157286399);
    EXPECT_NE(read_file_text(over, std::nullopt, std::nullopt).error().find("(149 MB)"), std::string::npos);

    // Exactly the limit passes the size step (and its zero bytes are refused as binary).
    fs::resize_file(over, 104857600);
    auto at = read_file_text(over, std::nullopt, std::nullopt);
    ASSERT_FALSE(at.ok());
    EXPECT_EQ(at.error().rfind("Binary file (.txt)", 0), 0u);
}

}  // namespace
