#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "support/json.h"
#include "tests/file_ops/fs_fixture.h"

extern char** environ;

namespace kelo::testing {
namespace {

using WriteFile = TempDirTest;

// Everything under a folder, sorted, a folder's name ending in "/" and a
// link's in " -> " and its target.
std::string tree(const fs::path& top) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = it->path().lexically_relative(top).string();
        if (it->is_symlink()) {
            name += " -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            name += "/";
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// The folder part is made as mkdir -p makes it, whatever "." steps it holds;
// a ".." step is a step into the folder the kernel finds there.
TEST_F(WriteFile, FolderPartIsMadeStepByStep) {
    struct Row {
        const char* path;   // relative to the row's own working directory
        const char* file;   // where the content is to be found
        const char* after;  // the whole tree of the row's folder afterwards
    };
    const Row rows[] = {
        {"ne/f.txt", "ne/f.txt", "ne/ ne/f.txt"},
        {"na/./b.txt", "na/b.txt", "na/ na/b.txt"},
        {"nb/c/./d.txt", "nb/c/d.txt", "nb/ nb/c/ nb/c/d.txt"},
        {"nc/./c/d.txt", "nc/c/d.txt", "nc/ nc/c/ nc/c/d.txt"},
        {"x/././f.txt", "x/f.txt", "x/ x/f.txt"},
        {"x/.//./f.txt", "x/f.txt", "x/ x/f.txt"},
        {"x/./y/./f.txt", "x/y/f.txt", "x/ x/y/ x/y/f.txt"},
        {"./f.txt", "f.txt", "f.txt"},
        {"././f.txt", "f.txt", "f.txt"},
        {"p/../q/f.txt", "q/f.txt", "p/ q/ q/f.txt"},
        {"p/q/../f.txt", "p/f.txt", "p/ p/f.txt p/q/"},
        {"p/./../f.txt", "f.txt", "f.txt p/"},
        // Through a link the kernel's ".." is the target's parent, not the link's.
        {"link/../z/f.txt", "real/z/f.txt", "link -> real/deep real/ real/deep/ real/z/ real/z/f.txt"},
    };
    const auto cwd = fs::current_path();
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const fs::path here = dir / fmt::format("row{}", n++);
        fs::create_directory(here);
        if (std::string_view(row.path).rfind("link/", 0) == 0) {
            fs::create_directories(here / "real/deep");
            fs::create_directory_symlink("real/deep", here / "link");
        }
        fs::current_path(here);
        auto r = agent::write_file(row.path, row.path);
        fs::current_path(cwd);
        if (!r.ok()) {
            ADD_FAILURE() << r.error();
            continue;
        }
        EXPECT_EQ(get((here / row.file).string()), row.path);
        EXPECT_EQ(tree(here), row.after);
    }

    // A path named from the root, and the folder step's own trailing forms.
    auto r = agent::write_file(at("abs/nd/./e.txt"), "e");
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(get(at("abs/nd/e.txt")), "e");
    for (const char* folder : {"t/.", "t/./", "t/././", "t/.//", "u/./v/./", "."}) {
        SCOPED_TRACE(folder);
        const std::string made = (dir / "folders").string() + "/" + folder;
        fs::create_directories(dir / "folders");
        const auto st = file_ops::create_folders(made);
        EXPECT_TRUE(st.ok()) << st.error();
        EXPECT_TRUE(fs::is_directory(made));
        fs::remove_all(dir / "folders");
    }
}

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

constexpr uid_t kUser = 1234;

// How a refusal's call is made: by this user, by user 1234, or with a
// read-only tmpfs mounted in a mount namespace of the call's own.
enum class As { Self, User, ReadOnlyMount };

// write_file as kelo-invoke makes the call, in a child process set up as
// `as` says, with `home` for its home: the answer ("null" or the rejection),
// or "skip: " and why the child could not be set up.
std::string invoke_write(const std::string& path, As as, mode_t mask, const fs::path& home, const fs::path& mount_at) {
    // All the child needs is made first: between its fork and its exec it
    // makes system calls only.
    std::vector<std::string> args{KELO_INVOKE_PATH, "write_file", Value{{"path", path}, {"content", "x"}}.dump()};
    std::vector<std::string> env{"HOME=" + home.string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view item = *e;
        if (item.rfind("HOME=", 0) != 0 && item.rfind("XDG_", 0) != 0) env.emplace_back(item);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string mount_point = mount_at.string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        const auto skip = [&](const char* why) {
            (void)!::write(fds[1], why, std::strlen(why));
            ::_exit(0);
        };
        if (as == As::ReadOnlyMount) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                skip("skip: no mount namespace");
            if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
                skip("skip: the read-only mount was refused");
        }
        if (as == As::User &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
             ::setresuid(kUser, kUser, kUser) != 0))
            skip("skip: cannot become user 1234");
        // A checkout in a folder closed to others (root's home, say) leaves
        // user 1234 no way to the program.
        if (as == As::User && ::access(argv[0], X_OK) != 0) skip("skip: user 1234 cannot reach the program");
        ::umask(mask);
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    std::string out = read_and_reap(fds[0], child, &status);
    if (out.rfind("skip: ", 0) == 0) return out;
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) out += fmt::format("\nended with status {:#x}", status);
    // The answer is the last line: stdout's value, or the rejection on stderr.
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const auto nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

// A folder of the folder part that cannot be made answers with what its
// mkdir was refused for, whichever of the folder step's tries that was.
TEST_F(WriteFile, FolderRefusalsAnswerTheRefusedMkdir) {
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* name;
        As as;
        mode_t umask;
        std::function<void(const fs::path& folder)> make;  // what the row needs in its folder
        const char* path;                                   // in that folder
        const char* answer;
        const char* after;  // the folder's tree afterwards
    };
    const auto theirs = [](const fs::path& folder) { fs::create_directory(folder / "theirs"); };
    const auto mine = [](const fs::path& folder) {
        fs::create_directory(folder / "mine");
        (void)!::chown((folder / "mine").c_str(), kUser, kUser);
    };
    const auto read_only = [](const fs::path& folder) { fs::create_directory(folder / "ro"); };
    const auto dangling = [](const fs::path& folder) { fs::create_symlink("nowhere", folder / "dl"); };
    const char* const kDenied = "Permission denied (os error 13)";
    const char* const kReadOnly = "Read-only file system (os error 30)";
    const char* const kExists = "File exists (os error 17)";
    const Row rows[] = {
        {"under root's folder", As::User, 022, theirs, "theirs/sub/f.txt", kDenied, "theirs/"},
        {"under root's folder, a \".\" step", As::User, 022, theirs, "theirs/sub/./f.txt", kDenied, "theirs/"},
        // The folder above is made, without room for the next one in it.
        {"in a folder just made read-only", As::User, 0222, mine, "mine/a/b/f.txt", kDenied, "mine/ mine/a/"},
        {"read-only file system", As::ReadOnlyMount, 022, read_only, "ro/sub/f.txt", kReadOnly, "ro/"},
        {"read-only file system, \".\" steps", As::ReadOnlyMount, 022, read_only, "ro/./sub/./f.txt", kReadOnly,
         "ro/"},
        {"read-only file system, no folder to make", As::ReadOnlyMount, 022, read_only, "ro/f.txt", kReadOnly, "ro/"},
        {"dangling link as the folder", As::Self, 022, dangling, "dl/f.txt", kExists, "dl -> nowhere"},
        {"dangling link above the folder", As::Self, 022, dangling, "dl/x/f.txt", kExists, "dl -> nowhere"},
        {"dangling link, a \".\" step", As::Self, 022, dangling, "dl/./f.txt", kExists, "dl -> nowhere"},
    };
    ::chmod(dir.c_str(), 0755);
    const fs::path home = dir / "home";
    fs::create_directory(home);
    (void)!::chown(home.c_str(), kUser, kUser);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.as != As::Self && !root) {
            std::cout << "[ skipped  ] " << row.name << ": needs root\n";
            continue;
        }
        const fs::path folder = dir / fmt::format("row{}", n++);
        fs::create_directory(folder);
        row.make(folder);
        const std::string answer = invoke_write((folder / row.path).string(), row.as, row.umask, home, folder / "ro");
        if (answer.rfind("skip: ", 0) == 0) {
            std::cout << "[ skipped  ] " << row.name << ": " << answer << "\n";
            continue;
        }
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(tree(folder), row.after);
    }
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
