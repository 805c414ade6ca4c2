#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using EditFile = TempDirTest;

const char* const kNotUtf8 =
    "Edit only supports UTF-8 text files; this file uses another encoding (or is not a text file). Use Write to "
    "save a UTF-8 version instead.";

struct EditCase {
    std::string before, old_string, new_string;
    std::optional<bool> all;
    std::string after;  // or the rejection text, with the file unchanged
    bool ok = true;
};

TEST_F(EditFile, Replacements) {
    const EditCase cases[] = {
        {"alpha beta alpha", "alpha", "omega", std::nullopt, "omega beta alpha"},
        {"alpha beta alpha", "alpha", "omega", true, "omega beta omega"},
        {"alpha beta alpha", "alpha", "omega", false, "omega beta alpha"},
        {"aaa", "aa", "b", true, "ba"},
        {"same text", "same", "same", std::nullopt, "same text"},
        {"abc", "", "X", std::nullopt, "Xabc"},
        {"abc", "", "X", true, "XaXbXcX"},
        {"", "", "X", std::nullopt, "X"},
        {"", "", "X", true, "X"},
        {"\xc3\xa9\xe2\x82\xac", "", "|", true, "|\xc3\xa9|\xe2\x82\xac|"},  // whole characters only
        {"a$1\\n", "$1\\n", "$&\\0", std::nullopt, "a$&\\0"},                // nothing in either is special
        {"one\r\ntwo\r\nthree", "one\r\ntwo", "1\r\n2", std::nullopt, "1\r\n2\r\nthree"},
        {"one\r\ntwo\r\n", "one\ntwo", "x", std::nullopt, "old_string not found in file", false},
        {"\xef\xbb\xbfhead\nbody", "body", "tail", std::nullopt, "\xef\xbb\xbfhead\ntail"},
        {std::string("nul\0inside", 10), "inside", "out", std::nullopt, std::string("nul\0out", 7)},
        {"Case", "case", "x", std::nullopt, "old_string not found in file", false},
        {"\xff\xfeh\0i\0", "h", "x", std::nullopt, kNotUtf8, false},  // UTF-16 with its byte-order mark
        {"caf\xe9 au lait", "lait", "x", std::nullopt, kNotUtf8, false},  // Latin-1
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = at(fmt::format("case{}.txt", n++));
        put(path, c.before);
        auto r = agent::edit_file(path, c.old_string, c.new_string, c.all);
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(*r, Value("OK"));
            EXPECT_EQ(get(path), c.after) << c.before;
        } else {
            ASSERT_FALSE(r.ok()) << c.before;
            EXPECT_EQ(r.error(), c.after);
            EXPECT_EQ(get(path), c.before);
        }
    }
}

TEST_F(EditFile, NotFoundLeavesBytesAndTimeAlone) {
    const std::string path = at("keep.txt");
    put(path, "line one\nline two\n");
    ::chmod(path.c_str(), 0604);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto r = agent::edit_file(path, "line three", "x", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "old_string not found in file");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(get(path), "line one\nline two\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    // A real edit keeps the mode.
    ASSERT_TRUE(agent::edit_file(path, "two", "2", std::nullopt).ok());
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(entry_count(dir.string()), 1u);
}

TEST_F(EditFile, ReadFailuresGiveTheSystemText) {
    auto r = agent::edit_file(at("missing.txt"), "a", "b", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    r = agent::edit_file(dir.string(), "a", "b", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

// Each edit replaces its own marker; run together, none of them may be lost.
TEST_F(EditFile, ConcurrentEditsOfOneFileAllLand) {
    constexpr int kEdits = 24;
    std::string text;
    for (int i = 0; i < kEdits; ++i) text += fmt::format("[m{:02}]\n", i);
    const std::string path = at("shared.txt");
    put(path, text);
    std::vector<std::thread> threads;
    std::vector<std::string> answers(kEdits);
    for (int i = 0; i < kEdits; ++i) {
        // Half of them name the file by another spelling of the same path.
        const std::string spelling = i % 2 == 0 ? path : (dir / "." / "shared.txt").string();
        threads.emplace_back([&answers, i, spelling] {
            auto r = agent::edit_file(spelling, fmt::format("[m{:02}]", i), fmt::format("[done{:02}]", i), std::nullopt);
            answers[i] = r.ok() ? r->get<std::string>() : r.error();
        });
    }
    for (auto& t : threads) t.join();
    std::string expected;
    for (int i = 0; i < kEdits; ++i) {
        EXPECT_EQ(answers[i], "OK");
        expected += fmt::format("[done{:02}]\n", i);
    }
    EXPECT_EQ(get(path), expected);
}

// Another process keeps exchanging the edited path with a link to a second
// file. Whatever the edit meets, it may write only the file it read: the
// second file, which lacks the text the edit looks for, never changes.
TEST_F(EditFile, AnEditWritesOnlyTheFileItRead) {
    const std::string path = at("edited.txt");
    const std::string other = at("other.txt");
    const std::string link = at("link");
    put(path, "needle\n");
    put(other, "untouched\n");
    fs::create_symlink(other, link);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            // renameat2(RENAME_EXCHANGE), by its number: not every C library has the wrapper.
            ::syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, link.c_str(), 2 /* RENAME_EXCHANGE */);
        }
    });
    int written = 0;
    for (int i = 0; i < 1200; ++i) {
        auto r = agent::edit_file(path, "needle", "needle", std::nullopt);
        if (r.ok()) ++written;
        else
            EXPECT_TRUE(r.error() == "old_string not found in file" || r.error() == file_ops::kEditedFileReplaced)
                << r.error();
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(get(other), "untouched\n");
    EXPECT_GT(written, 0);  // the race was run, not only refused
}

// A read that would wait for data fails at once; the bound holds whatever
// the file's size says.
TEST_F(EditFile, BoundedReadsNeverWait) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    file_ops::UniqueFd reader(fds[0]), writer(fds[1]);
    auto waiting = file_ops::read_bounded(reader.get(), 100);
    ASSERT_FALSE(waiting.ok());
    EXPECT_EQ(waiting.error(), file_ops::kReadWouldWait);

    ASSERT_EQ(::write(writer.get(), "0123456789", 10), 10);
    writer = file_ops::UniqueFd();
    auto capped = file_ops::read_bounded(reader.get(), 4);
    ASSERT_TRUE(capped.ok()) << capped.error();
    // More than the bound tells the caller it was passed; nothing is lost below it.
    EXPECT_GT(capped->size(), 4u);
    EXPECT_EQ(capped->substr(0, 4), "0123");
}

// A regular file is read to the size it tells, however large; only what it
// gives beyond that size is bounded.
TEST_F(EditFile, AFileIsReadToItsToldSizeAndBoundedOnlyPastIt) {
    const std::string path = at("grows.bin");
    put(path, "0123456789");
    file_ops::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat told {};
    ASSERT_EQ(::fstat(fd.get(), &told), 0);
    // The file grows by a mebibyte after its size was taken.
    put(path, "0123456789" + std::string(1 << 20, 'g'));
    auto capped = file_ops::read_told_size(fd.get(), told, 4096);
    ASSERT_TRUE(capped.ok()) << capped.error();
    EXPECT_GT(capped->size(), 10u + 4096);  // the caller learns that the file went on
    EXPECT_LT(capped->size(), 10u + (1 << 20));
    EXPECT_EQ(capped->substr(0, 11), "0123456789g");

    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto whole = file_ops::read_told_size(fd.get(), told, 2 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->size(), 10u + (1 << 20));

    // The bounded reader stops at its bound whatever the size tells.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto bounded = file_ops::read_bounded(fd.get(), 100);
    ASSERT_TRUE(bounded.ok()) << bounded.error();
    EXPECT_GT(bounded->size(), 100u);
    EXPECT_LT(bounded->size(), 10u + (1 << 20));
}

// The bound is for what a file gives beyond its size; a file that tells its
// size is edited, and read as base64, however large.
TEST_F(EditFile, AFileLargerThanTheBoundIsEditedAndReadWhole) {
    const std::string path = at("large.txt");
    put(path, "head needle\n");
    fs::resize_file(path, std::uintmax_t{101} << 20);  // sparse: zeros after the head
    auto r = agent::edit_file(path, "needle", "thread", std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(fs::file_size(path), std::uintmax_t{101} << 20);
    std::ifstream in(path, std::ios::binary);
    std::string head(12, '\0');
    in.read(head.data(), 12);
    EXPECT_EQ(head, "head thread\n");

    auto b64 = agent::read_file_base64(path);
    ASSERT_TRUE(b64.ok()) << b64.error();
    const auto& text = b64->get_ref<const std::string&>();
    EXPECT_EQ(text.size(), ((std::size_t{101} << 20) + 2) / 3 * 4);
    EXPECT_EQ(text.substr(0, 16), "aGVhZCB0aHJlYWQK");
}

}  // namespace
}  // namespace kelo::testing
