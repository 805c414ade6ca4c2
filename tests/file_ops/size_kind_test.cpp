/*
 * Runs the size, base64 and path-kind commands on real files, folders, links and pipes, and
 * compares results, error texts and log records exactly. The path-kind rule is then tested alone
 * on metadata made by hand, which covers Windows reparse tags that a POSIX file system cannot
 * produce. The last test changes permissions and forks a child without root rights, because root
 * would not be refused; the child reports back through its exit code.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "file_ops/path_kind.h"
#include "support/log.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using SizeAndBase64 = TempDirTest;
using PathKind = TempDirTest;

TEST_F(SizeAndBase64, EncodesWholeFilesWithPadding) {
    // One, two and three bytes give two, one and no padding signs. The last row mixes a NUL with
    // high bytes, so it shows that the data is not cut at the NUL, and its result has both "/" and
    // "+" from the standard alphabet.
    const std::pair<std::string, std::string> cases[] = {
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {std::string("\0\xff\x10\x80\x7f\xfe", 6), "AP8QgH/+"},
    };
    for (const auto& [bytes, text] : cases) {
        put(at("f"), bytes);
        auto size = agent::file_size(at("f"));
        ASSERT_TRUE(size.ok()) << size.error();
        EXPECT_EQ(*size, Value(bytes.size()));
        auto b64 = agent::read_file_base64(at("f"));
        ASSERT_TRUE(b64.ok()) << b64.error();
        EXPECT_EQ(*b64, Value(text));
    }
    // 120000 bytes are 40000 whole groups of three, so 160000 characters and no padding. An
    // encoder that worked in pieces and padded each one would leave a "=" in the middle.
    put(at("big"), std::string(3 * 40000, 'z'));
    auto big = agent::read_file_base64(at("big"));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->get<std::string>().size(), 4u * 40000);
    EXPECT_EQ(big->get<std::string>().find('='), std::string::npos);
}

TEST_F(SizeAndBase64, EmptyMissingFolderLinkAndPipe) {
    log::ScopedCapture capture;
    // An empty file has a valid size of 0, but reading it as base64 is an error and leaves one
    // warning with the file's metadata.
    put(at("empty"), "");
    auto size = agent::file_size(at("empty"));
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, Value(0));
    auto b64 = agent::read_file_base64(at("empty"));
    ASSERT_FALSE(b64.ok());
    EXPECT_EQ(b64.error(), "file is empty: " + at("empty"));
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kelo_agent_desktop_lib::file_ops");
    EXPECT_EQ(records[0].message.rfind("[file-ops] read_file_base64 got empty file: " + at("empty") + " (size=0B ", 0),
              0u)
        << records[0].message;

    // The earlier warning is dropped so that the check after the loop sees only what the missing
    // file causes, which must be nothing.
    capture.sink().clear();
    for (auto* command : {&agent::file_size, &agent::read_file_base64}) {
        auto r = (*command)(at("missing"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    }
    EXPECT_TRUE(capture.records().empty());

    auto folder_size = agent::file_size(dir.string());
    ASSERT_TRUE(folder_size.ok());  // what the file system reports for a folder
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(*folder_size, Value(static_cast<std::uint64_t>(st.st_size)));
    auto folder_read = agent::read_file_base64(dir.string());
    ASSERT_FALSE(folder_read.ok());
    EXPECT_EQ(folder_read.error(), "Is a directory (os error 21)");

    put(at("target"), "xyz");
    // Both commands follow the link: the size is the 3 bytes of the target, not the 6 letters of
    // the link's own text.
    fs::create_symlink("target", at("link"));
    EXPECT_EQ(*agent::file_size(at("link")), Value(3));
    EXPECT_EQ(*agent::read_file_base64(at("link")), Value("eHl6"));

    // A pipe without a writer is refused, not waited on, with a text that
    // says what is read instead (no "as text" here: this is about bytes).
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    auto fifo = agent::read_file_base64(at("fifo"));
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error(), "not a regular file: only a regular file's bytes are read; devices, pipes and sockets are not");
}

TEST_F(PathKind, FilesFoldersAndLinks) {
    put(at("file.bin"), std::string(5000, '\0'));
    fs::create_directory(at("folder"));
    fs::create_symlink("folder", at("to-folder"));
    fs::create_symlink("file.bin", at("to-file"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // Whatever can be queried and is not a folder counts as "file", even a pipe, and a link takes
    // the kind of its target.
    const std::pair<std::string, std::string> cases[] = {
        {"file.bin", "file"}, {"folder", "folder"}, {"to-folder", "folder"}, {"to-file", "file"}, {"fifo", "file"},
    };
    for (const auto& [name, kind] : cases) {
        auto r = agent::detect_local_path_kind(at(name));
        ASSERT_TRUE(r.ok()) << name << ": " << r.error();
        EXPECT_EQ(*r, Value(kind)) << name;
    }
    fs::create_symlink("nowhere", at("dangling"));
    // This link names itself, so resolving it never ends at an item and the system stops with its
    // own error, distinct from that of a missing target.
    fs::create_symlink("loop", at("loop"));
    const std::pair<std::string, std::string> failures[] = {
        {"dangling", "No such file or directory (os error 2)"},
        {"missing", "No such file or directory (os error 2)"},
        {"loop", "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& [name, text] : failures) {
        auto r = agent::detect_local_path_kind(at(name));
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), text);
    }
}

TEST(PathKindDecision, LinksAreUnknownWhateverTheirDirectoryBit) {
    using namespace file_ops;
    struct Case {
        std::uint32_t attributes, tag;
        const char* kind;
    };
    // Tags with the bit 0x20000000 are name surrogates, which stand for another path: 0xA0000003
    // has it and 0x9000001A does not. Unlike the command above, which reports a link's target,
    // this rule sees the link itself and so answers "unknown".
    const Case cases[] = {
        {kAttrDirectory, 0, "folder"},
        {kAttrArchive, 0, "file"},
        {kAttrNormal, 0, "file"},
        {kAttrDirectory | kAttrReparsePoint, kReparseTagSymlink, "unknown"},
        {kAttrArchive | kAttrReparsePoint, kReparseTagSymlink, "unknown"},
        {kAttrDirectory | kAttrReparsePoint, 0xA0000003, "unknown"},  // a junction
        // A reparse point that is no name surrogate (a cloud placeholder) is what it holds.
        {kAttrArchive | kAttrReparsePoint, 0x9000001A, "file"},
        {kAttrDirectory | kAttrReparsePoint, 0x9000001A, "folder"},
    };
    for (const auto& c : cases) {
        FileMetadata m;
        m.attributes = c.attributes;
        m.reparse_tag = c.tag;
        EXPECT_EQ(path_kind(m), c.kind) << std::hex << c.attributes << " " << c.tag;
    }
}

// Without search rights on the parent, the item itself cannot be queried; its
// entry in the parent's listing still tells a folder. Needs an unprivileged
// user, so the check runs in a child that gives up root.
TEST_F(PathKind, RefusedQueryFallsBackToTheFolderListing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // The temporary folder starts with mode 0700, so it is opened to 0755 below. Otherwise the
    // child would be stopped there and could not read the listing of "listed" either.
    fs::create_directories(at("listed/sub"));
    put(at("listed/plain"), "x");
    fs::create_symlink("sub", at("listed/link"));
    ::chmod(dir.c_str(), 0755);
    ::chmod(at("listed").c_str(), 0444);  // readable, not searchable
    const pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, since giving up root also gives up the right to change
        // it. Exit code 90 cannot be confused with the check results, which stay within 0 to 7.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        auto folder = file_ops::query_attributes(at("listed/sub"));
        auto file = file_ops::query_attributes(at("listed/plain"));
        auto link = file_ops::query_attributes(at("listed/link"));
        // Test assertions that fail in the child would not reach the parent, so each check sets
        // its own bit: 5 means that folder and link both failed. Leaving through _exit skips the
        // fixture's TearDown, which would otherwise run in the child too.
        int code = 0;
        if (!folder || file_ops::path_kind(*folder) != "folder") code |= 1;
        if (!file || file_ops::path_kind(*file) != "file") code |= 2;
        // The listing shows that this entry is a link but not what it leads to, so the refusal
        // must come through unchanged.
        if (link || link.error() != "Permission denied (os error 13)") code |= 4;
        ::_exit(code);
    }
    int status = 0;
    // The parent waits before it restores the mode, because the child's checks depend on the
    // folder staying unsearchable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(at("listed").c_str(), 0755);
    // A child killed by a signal has no exit code to read, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: folder, 2: file, 4: link";
}

}  // namespace
}  // namespace kelo::testing
