#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using WriteFile = TempDirTest;

TEST_F(WriteFile, CreatesMissingFoldersAndReplacesWholeContent) {
    const std::string path = at("one/two/notes.txt");
    auto r = agent::write_file(path, "first line\nsecond line\n");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(get(path), "first line\nsecond line\n");  // line feeds stay line feeds

    ASSERT_TRUE(agent::write_file(path, "short").ok());
    EXPECT_EQ(get(path), "short");
    ASSERT_TRUE(agent::write_file(path, "").ok());
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(entry_count(at("one/two")), 1u);  // no temporary file left behind
}

TEST_F(WriteFile, BareNameGoesToTheWorkingDirectory) {
    const auto cwd = fs::current_path();
    fs::current_path(dir);
    auto r = agent::write_file("bare.txt", "x");
    fs::current_path(cwd);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(get(at("bare.txt")), "x");
    EXPECT_EQ(entry_count(dir.string()), 1u);
}

TEST_F(WriteFile, RefusalsTouchNothing) {
    fs::create_directory(at("folder"));
    auto r = agent::write_file(at("folder"), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(entry_count(at("folder")), 0u);

    put(at("plain"), "keep");
    r = agent::write_file(at("plain/sub/f.txt"), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");
    EXPECT_EQ(get(at("plain")), "keep");

    r = agent::write_file(at("a") + std::string(1, '\0') + "b", "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), file_ops::kNulInPath);
    EXPECT_EQ(entry_count(dir.string()), 2u);
}

TEST_F(WriteFile, KeepsModeAndWritesThroughLinks) {
    put(at("target.txt"), "old");
    ::chmod(at("target.txt").c_str(), 0640);
    fs::create_symlink("target.txt", at("link.txt"));
    ASSERT_TRUE(agent::write_file(at("link.txt"), "new").ok());
    EXPECT_TRUE(fs::is_symlink(at("link.txt")));
    EXPECT_EQ(get(at("target.txt")), "new");
    struct stat st {};
    ASSERT_EQ(::stat(at("target.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link to a file that does not exist yet creates that file.
    fs::create_symlink("later.txt", at("dangling"));
    ASSERT_TRUE(agent::write_file(at("dangling"), "made").ok());
    EXPECT_TRUE(fs::is_symlink(at("dangling")));
    EXPECT_EQ(get(at("later.txt")), "made");
}

TEST_F(WriteFile, FailedWriteLeavesTheOldContentWhole) {
    put(at("big.txt"), "the old content");
    // Writes past 4 KiB fail with EFBIG in this process while the limit holds.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = agent::write_file(at("big.txt"), std::string(100000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File too large (os error 27)");
    EXPECT_EQ(get(at("big.txt")), "the old content");
    EXPECT_EQ(entry_count(dir.string()), 1u);
}

TEST_F(WriteFile, PipesDevicesAndFoldersWithoutRoomAreWrittenInPlace) {
    // Nobody reads the FIFO: the write fails at once instead of waiting.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    auto r = agent::write_file(at("fifo"), "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such device or address (os error 6)");

    // One that a peer reads takes the bytes.
    file_ops::UniqueFd peer(::open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(peer);
    r = agent::write_file(at("fifo"), "through");
    ASSERT_TRUE(r.ok()) << r.error();
    char buf[16] = {};
    EXPECT_EQ(::read(peer.get(), buf, sizeof buf), 7);

    // /proc takes no new file beside /proc/version: the answer is the
    // in-place write's own refusal, not the temporary file's.
    r = agent::write_file("/proc/version", "x");
    ASSERT_FALSE(r.ok());
    const int fd = ::open("/proc/version", O_WRONLY | O_CLOEXEC);
    int code = errno;
    if (fd >= 0) {  // the superuser may open it; the write is refused then
        if (::write(fd, "x", 1) < 0) code = errno;
        ::close(fd);
    }
    EXPECT_NE(code, ENOENT);
    EXPECT_EQ(r.error(), file_ops::os_error(code));
}

}  // namespace
}  // namespace kelo::testing
