// edit_file and write_file on a file that is there: they do only what opening
// it for writing allows, and the file stays what it was but for its content.
// Each case runs in a child process: as an unprivileged user where the case
// is about rights, in a mount namespace of its own where it mounts.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "file_ops/edit_text.h"
#include "file_ops/file_frame.h"
#include "file_ops/write_notes.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

constexpr uid_t kUser = 1234;
constexpr gid_t kGroup = 1234;

const std::string kOld = "the old text\n";
const std::string kNew = "the new text, longer than the old one\n";

// The two commands as their jobs run them: each turns `before` into `after`.
struct Command {
    const char* name;
    std::function<std::string(const std::string& path, const std::string& before, const std::string& after)> run;
};

std::string answer(const Status& st) { return st ? "OK" : st.error(); }

const Command kCommands[] = {
    {"edit_file",
     [](const std::string& path, const std::string& before, const std::string& after) {
         auto r = file_ops::edit_job(path, before, after, false);
         return r ? *r : r.error();
     }},
    {"write_file",
     [](const std::string& path, const std::string&, const std::string& after) {
         return answer(file_ops::write_whole_file(path, after));
     }},
};

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file's extended attributes (its ACL among them), name to value.
std::map<std::string, std::string> xattrs(const std::string& path) {
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t v = ::lgetxattr(path.c_str(), names + at, value, sizeof value);
        out[names + at] = v >= 0 ? std::string(value, static_cast<std::size_t>(v)) : "?";
    }
    return out;
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// An access ACL giving user 1234 read and write, as its extended attribute.
std::string acl_for_user() {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const std::uint32_t none = 0xffffffff;
    const Entry entries[] = {{0x01, 6, none}, {0x02, 6, kUser}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 0, none}};
    std::string blob;
    const std::uint32_t version = 2;
    blob.append(reinterpret_cast<const char*>(&version), sizeof version);
    for (const auto& e : entries) blob.append(reinterpret_cast<const char*>(&e), sizeof e);
    return blob;
}

// What a case's check found wrong, one line each; empty when all is well.
using Problems = std::string;

struct Case {
    const char* name;
    bool as_user;  // the command runs as user 1234, who owns the case's folder
    bool mounts;   // the case mounts, in a namespace of its own
    // Makes the files in the folder (as root); the path to give the command.
    std::function<std::string(const std::string& folder)> setup;
    // "OK", or the refusal; a refused file keeps its old text.
    std::string answer;
    std::function<Problems(const std::string& folder, const std::string& path)> check;
};

Problems expect(bool ok, const std::string& what) { return ok ? "" : what + "\n"; }

struct stat stat_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// Becomes user 1234 for a while (effective ids only, so root comes back).
// The process stays dumpable, as a program started by that user is, so that
// its own /proc/self/fd stays open to it.
void become_user() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(-1, kGroup, -1) != 0 || ::setresuid(-1, kUser, -1) != 0) ::_exit(91);
    ::prctl(PR_SET_DUMPABLE, 1);
}
void become_root() {
    if (::setresuid(-1, 0, -1) != 0 || ::setresgid(-1, 0, -1) != 0) ::_exit(92);
}

// Runs `work` in a child process and returns what it wrote back.
std::string in_child(const std::function<std::string()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string out = work();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    std::string out = read_and_reap(fds[0], child, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += fmt::format("\nchild ended with status {:#x}", status);
    return out;
}

using ExistingFile = TempDirTest;

TEST_F(ExistingFile, WritesDoWhatOpeningForWritingAllowsAndKeepTheFile) {
    // Acting as another user and mounting need root; the other rows run as whoever runs the tests.
    const bool root = ::geteuid() == 0;
    ::chmod(dir.c_str(), 0755);
    const Case cases[] = {
        {"own read-only file", true, false,
         [](const std::string& folder) {
             const std::string f = folder + "/ro.txt";
             write_all(f, kOld);
             (void)!::chown(f.c_str(), kUser, kGroup);
             ::chmod(f.c_str(), 0444);
             return f;
         },
         "Permission denied (os error 13)",
         [](const std::string&, const std::string& path) {
             const auto st = stat_of(path);
             return expect((st.st_mode & 07777) == 0444 && st.st_uid == kUser, "mode or owner changed");
         }},
        {"root's file in the user's folder", true, false,
         [](const std::string& folder) {
             const std::string f = folder + "/roots.txt";
             write_all(f, kOld);
             ::chmod(f.c_str(), 0644);
             return f;
         },
         "Permission denied (os error 13)",
         [](const std::string&, const std::string& path) {
             const auto st = stat_of(path);
             return expect(st.st_uid == 0 && st.st_gid == 0, "owner changed");
         }},
        {"two hard links", false, false,
         [](const std::string& folder) {
             const std::string a = folder + "/a.txt";
             write_all(a, kOld);
             (void)!::chown(a.c_str(), kUser, kGroup);
             (void)!::link(a.c_str(), (folder + "/b.txt").c_str());
             return a;
         },
         "OK",
         [](const std::string& folder, const std::string& path) {
             const auto a = stat_of(path), b = stat_of(folder + "/b.txt");
             return expect(read_all(folder + "/b.txt") == kNew, "the other name reads the old text") +
                    expect(a.st_ino == b.st_ino && a.st_nlink == 2, "the names no longer share the file");
         }},
        {"owner, group, mode, ACL and attributes", false, false,
         [](const std::string& folder) {
             const std::string f = folder + "/kept.txt";
             write_all(f, kOld);
             (void)!::chown(f.c_str(), kUser, 1235);
             const std::string acl = acl_for_user();
             ::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
             ::setxattr(f.c_str(), "user.tag", "keep", 4, 0);
             ::chmod(f.c_str(), 0640);
             return f;
         },
         "OK", nullptr},
        {"a link given as the path", false, false,
         [](const std::string& folder) {
             write_all(folder + "/target.txt", kOld);
             (void)!::symlink("target.txt", (folder + "/link.txt").c_str());
             return folder + "/link.txt";
         },
         "OK",
         [](const std::string& folder, const std::string& path) {
             char to[64] = {};
             const bool link = ::readlink(path.c_str(), to, sizeof to - 1) > 0 && std::string(to) == "target.txt";
             return expect(link, "the link is no longer a link to the file") +
                    expect(read_all(folder + "/target.txt") == kNew, "the file it names was not written");
         }},
        {"another's file in a sticky folder", true, false,
         [](const std::string& folder) {
             // The folder is root's, open to all, with the sticky bit: the
             // user may write root's file but not replace it.
             (void)!::chown(folder.c_str(), 0, 0);
             ::chmod(folder.c_str(), 01777);
             const std::string f = folder + "/shared.txt";
             write_all(f, kOld);
             ::chmod(f.c_str(), 0666);
             return f;
         },
         "OK",
         [](const std::string&, const std::string& path) {
             const auto st = stat_of(path);
             return expect(st.st_uid == 0 && (st.st_mode & 07777) == 0666, "owner or mode changed");
         }},
        {"a bind-mounted file", false, true,
         [](const std::string& folder) {
             const std::string source = folder + "-source";
             write_all(source, kOld);
             const std::string f = folder + "/mounted.txt";
             write_all(f, "hidden beneath the mount\n");
             if (::mount(source.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string();
             return f;
         },
         "OK",
         [](const std::string& folder, const std::string&) {
             return expect(read_all(folder + "-source") == kNew, "the mounted file was not written");
         }},
        {"a full disk", true, true,
         [](const std::string& folder) {
             // A small file system, filled up; the folder admits no new file
             // for the user, so the write goes in place.
             if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) return std::string();
             const std::string f = folder + "/grows.txt";
             write_all(f, kOld);
             (void)!::chown(f.c_str(), kUser, kGroup);
             const int filler = ::open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             const std::string block(4096, 'f');
             while (::write(filler, block.data(), block.size()) > 0) {
             }
             ::close(filler);
             ::chmod(folder.c_str(), 0555);
             return f;
         },
         "No space left on device (os error 28)", nullptr},
    };
    // The new text of the full disk case takes more room than there is left.
    const std::string big_new = kNew + std::string(64 * 1024, 'n');
    int n = 0;
    for (const auto& command : kCommands) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", command.name, c.name));
            const std::string folder = at(fmt::format("case{}", n++));
            if ((c.as_user || c.mounts) && !root) {
                std::cout << "[ skipped  ] " << command.name << ": " << c.name << ": needs root\n";
                continue;
            }
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            if (root) {
                ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0);
            }
            const bool full_disk = c.answer == "No space left on device (os error 28)";
            const std::string after = full_disk ? big_new : kNew;
            const std::string report = in_child([&]() -> std::string {
                if (c.mounts && (::unshare(CLONE_NEWNS) != 0 ||
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
                    return "skip: no mount namespace";
                const std::string path = c.setup(folder);
                if (path.empty()) return "skip: the mount was refused";
                const struct stat before = stat_of(path);
                const auto attributes = xattrs(path);
                const auto entries = names_in(folder);
                if (c.as_user) become_user();
                const std::string got = command.run(path, kOld, after);
                if (c.as_user) become_root();
                const bool done = got == "OK";
                Problems problems = expect(got == c.answer, "answered: " + got);
                const std::string text = read_all(path);
                problems += expect(text == (done ? after : kOld),
                                   fmt::format("the file reads {} bytes: {:.40}", text.size(), text));
                problems += expect(names_in(folder) == entries, "the folder's entries changed");
                const struct stat now = stat_of(path);
                if (!S_ISLNK(before.st_mode)) {
                    problems += expect(now.st_uid == before.st_uid && now.st_gid == before.st_gid, "owner changed");
                    problems += expect((now.st_mode & 07777) == (before.st_mode & 07777), "mode changed");
                    problems += expect(xattrs(path) == attributes, "extended attributes changed");
                }
                if (c.check) problems += c.check(folder, path);
                return problems;
            });
            if (report.rfind("skip:", 0) == 0) {
                std::cout << "[ skipped  ] " << command.name << ": " << c.name << ": " << report << "\n";
                continue;
            }
            EXPECT_EQ(report, "");
        }
    }
}

// What a path names now: a regular file's text (or its size, when large), or
// what else is there.
std::string what_is(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISLNK(st.st_mode)) {
        char to[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to);
        return "a link to " + std::string(to, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    const std::string text = read_all(path);
    return text.size() > 100 ? fmt::format("{} bytes", text.size()) : text;
}

// The path is given to another file, or to something else, once the command
// has the file open (and an edit has read it). An edit then writes nothing at
// all and says so; a write goes to what the path names by then, as one that
// came a moment later would. Neither writes the old file, that the path no
// longer leads to.
TEST_F(ExistingFile, AFileReplacedUnderTheCommandIsNotWritten) {
    const std::string kOther = "the other file's text\n";
    struct Swap {
        const char* name;
        int more_links;        // names the old file has besides the path
        std::size_t filler;    // bytes the old file has after its text
        std::function<void(const std::string& path, const std::string& other)> swap;
        std::string edit_leaves;  // what the path names after the edit
        std::string write_answer;
        std::string write_leaves;
    };
    const auto rename_over = [](const std::string& path, const std::string& other) {
        ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    };
    const Swap swaps[] = {
        {"another file renamed over a 50 MB file", 0, 50u << 20, rename_over, kOther, "OK", kNew},
        {"removed, a folder put there", 0, 0,
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
         },
         "a folder", "Is a directory (os error 21)", "a folder"},
        {"removed, a FIFO put there", 0, 0,
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         "a FIFO", "No such device or address (os error 6)", "a FIFO"},
        {"removed, a link to another file put there", 0, 0,
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::symlink("other.txt", path.c_str()), 0);
         },
         "a link to other.txt", file_ops::kWrittenFileReplaced, "a link to other.txt"},
        // The old file keeps a name: written through a new file, or in place.
        {"another file renamed over it, one more name left", 1, 0, rename_over, kOther, "OK", kNew},
        {"another file renamed over it, two more names left", 2, 0, rename_over, kOther, "OK", kNew},
    };
    int n = 0;
    for (const auto& command : kCommands) {
        for (const auto& s : swaps) {
            SCOPED_TRACE(fmt::format("{}: {}", command.name, s.name));
            const std::string folder = at(fmt::format("swap{}", n++));
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string path = folder + "/edited.txt";
            const std::string other = folder + "/other.txt";
            const std::string old_text = kOld + std::string(s.filler, 'o');
            write_all(path, old_text);
            for (int i = 0; i < s.more_links; ++i)
                ASSERT_EQ(::link(path.c_str(), fmt::format("{}/name{}", folder, i).c_str()), 0);
            write_all(other, kOther);
            // Holds the old file open, to see what was written to it after.
            file_ops::UniqueFd old_file;
            bool swapped = false;
            std::string got;
            {
                file_ops::ScopedWriteHook hook([&] {
                    if (swapped) return;
                    swapped = true;
                    old_file = file_ops::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                    s.swap(path, other);
                });
                got = command.run(path, kOld, kNew);
            }
            ASSERT_TRUE(swapped);
            ASSERT_TRUE(old_file);
            const bool edit = std::string(command.name) == "edit_file";
            EXPECT_EQ(got, edit ? std::string(file_ops::kEditedFileReplaced) : s.write_answer);
            EXPECT_EQ(what_is(path), edit ? s.edit_leaves : s.write_leaves);
            if (fs::exists(other)) {
                EXPECT_EQ(read_all(other), kOther);
            }
            // The old file, under its other names and through the open descriptor, is untouched.
            for (int i = 0; i < s.more_links; ++i) {
                EXPECT_EQ(read_all(fmt::format("{}/name{}", folder, i)), old_text);
            }
            const std::string kept = read_all(fmt::format("/proc/self/fd/{}", old_file.get()));
            EXPECT_TRUE(kept == old_text) << "the old file now reads " << kept.size()
                                          << " bytes: " << kept.substr(0, 40);
            for (const auto& name : names_in(folder)) EXPECT_EQ(name.rfind(".kelo-", 0), std::string::npos) << name;
        }
    }
}

// A capability set on a file, as its extended attribute: cap_net_raw,
// permitted and effective.
std::string net_raw_capability() {
    vfs_cap_data cap {};
    cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    cap.data[0].permitted = 1u << CAP_NET_RAW;
    return std::string(reinterpret_cast<const char*>(&cap), XATTR_CAPS_SZ_2);
}

bool has_capability(const std::string& path) {
    return ::lgetxattr(path.c_str(), "security.capability", nullptr, 0) >= 0;
}

// A file's attribute flags (FS_*_FL), or -1 where the file system has none.
int flags_of(const std::string& path) {
    file_ops::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return -1;
    return flags;
}

// Gives the file these attribute flags, or with `on` false takes them off.
bool set_flags(const std::string& path, int flags, bool on = true) {
    file_ops::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int now = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &now) != 0) return false;
    now = on ? now | flags : now & ~flags;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &now) == 0;
}

// New content never keeps what a write through the old file takes off it
// (set-user-id and set-group-id as the kernel clears them for the writer, a
// file capability for everyone) and keeps what such a write keeps (the
// attribute flags). Each case runs on a file with one name (replaced by a new
// file) and with two (written in place), and is held against a twin file
// that a plain write by the same user changed.
TEST_F(ExistingFile, NewContentHasWhatAWriteThroughTheOldFileLeaves) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: acts as user 1234 and sets a file capability";
    const int kFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
    struct Row {
        const char* name;
        bool as_user;
        mode_t mode;
        bool capability;
        int flags;
        mode_t after;  // the mode the write leaves
    };
    const Row rows[] = {
        {"set-user-id and set-group-id, as root", false, 06755, false, 0, 06755},
        {"set-user-id and set-group-id, as the owner", true, 06755, false, 0, 0755},
        {"set-group-id, the group may not execute, as the owner", true, 02745, false, 0, 02745},
        {"a file capability, as root", false, 0755, true, 0, 0755},
        {"a file capability, as the owner", true, 0755, true, 0, 0755},
        {"no-dump, no-atime and sync flags, as root", false, 0644, false, kFlags, 0644},
        {"no-dump, no-atime and sync flags, as the owner", true, 0644, false, kFlags, 0644},
    };
    const std::string cap = net_raw_capability();
    ::chmod(dir.c_str(), 0755);
    int n = 0;
    for (const auto& command : kCommands) {
        for (const auto& row : rows) {
            for (const int names : {1, 2}) {
                SCOPED_TRACE(fmt::format("{}: {}, {} name(s)", command.name, row.name, names));
                const std::string folder = at(fmt::format("priv{}", n++));
                ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
                ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0);
                const std::string report = in_child([&]() -> std::string {
                    // The file and its twin, made alike.
                    const auto make = [&](const std::string& f) -> std::string {
                        write_all(f, kOld);
                        if (::chown(f.c_str(), kUser, kGroup) != 0 || ::chmod(f.c_str(), row.mode) != 0)
                            return "setup failed";
                        if (row.capability &&
                            ::setxattr(f.c_str(), "security.capability", cap.data(), cap.size(), 0) != 0)
                            return "setup failed: " + std::string(std::strerror(errno));
                        if (row.flags != 0 && !set_flags(f, row.flags)) return "skip: no attribute flags here";
                        if (names == 2 && ::link(f.c_str(), (f + "-2").c_str()) != 0) return "setup failed";
                        return "";
                    };
                    const std::string path = folder + "/f", twin = folder + "/twin";
                    if (auto failed = make(path) + make(twin); !failed.empty()) return failed;
                    const int flags = flags_of(path);
                    const ino_t inode = stat_of(path).st_ino;
                    if (row.as_user) become_user();
                    const std::string got = command.run(path, kOld, kNew);
                    {
                        file_ops::UniqueFd fd(::open(twin.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
                        if (!fd || ::write(fd.get(), kNew.data(), kNew.size()) != static_cast<ssize_t>(kNew.size()))
                            return "the twin's write failed";
                    }
                    if (row.as_user) become_root();
                    const auto mode = [](const std::string& f) { return stat_of(f).st_mode & 07777; };
                    Problems problems = expect(got == "OK", "answered: " + got);
                    problems += expect(read_all(path) == kNew, "the file reads: " + read_all(path));
                    problems += expect(mode(path) == row.after, fmt::format("mode {:o}", mode(path)));
                    problems += expect(!has_capability(path), "the capability is still there");
                    problems += expect(flags_of(path) == flags,
                                       fmt::format("flags {:#x}, were {:#x}", flags_of(path), flags));
                    problems += expect(stat_of(path).st_nlink == static_cast<nlink_t>(names), "the names changed");
                    problems += expect((stat_of(path).st_ino != inode) == (names == 1),
                                       names == 1 ? "written in place" : "replaced by a new file");
                    // What a plain write leaves, the same.
                    problems += expect(mode(twin) == mode(path),
                                       fmt::format("a plain write leaves mode {:o}", mode(twin)));
                    problems += expect(has_capability(twin) == has_capability(path),
                                       "a plain write differs on the capability");
                    problems += expect(flags_of(twin) == flags_of(path),
                                       fmt::format("a plain write leaves flags {:#x}", flags_of(twin)));
                    return problems;
                });
                if (report.rfind("skip:", 0) == 0) {
                    std::cout << "[ skipped  ] " << command.name << ": " << row.name << ": " << report << "\n";
                    continue;
                }
                EXPECT_EQ(report, "");
            }
        }
    }
}

// Whether `name` is one the writer gives its new file before renaming it
// over the old one: ".kelo-", 16 lower-case hex digits, ".tmp".
bool is_writers_hidden_name(const std::string& name) {
    const std::string head = ".kelo-", tail = ".tmp";
    if (name.size() != head.size() + 16 + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = head.size(); i < head.size() + 16; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
    return true;
}

// A process killed at any point of a large edit or write leaves the file
// with its old text whole or its new one whole. The new file is linked under
// a hidden name and then renamed over the old one (Linux cannot link an
// unnamed file over a name that is taken), so a kill between those two
// steps leaves that hidden name, with the whole new text, beside the file
// that still holds the old: that one name, then, and nothing else.
TEST_F(ExistingFile, AKilledWriteLeavesTheFileWholeAndAtMostTheNewTextUnderAHiddenName) {
    const std::string path = at("big.txt");
    const std::string old_text = std::string(16 << 20, 'o') + "\n";
    const std::string new_text = std::string(16 << 20, 'n') + "\n";
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        write_all(path, old_text);
        // How long one whole run takes, to spread the kills over it.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(in_child([&] { return command.run(path, old_text, new_text); }), "OK");
        const auto whole = std::chrono::steady_clock::now() - started;
        for (int i = 1; i <= 6; ++i) {
            write_all(path, old_text);
            const pid_t child = ::fork();
            if (child == 0) {
                command.run(path, old_text, new_text);
                ::_exit(0);
            }
            std::this_thread::sleep_for(whole * i / 7);
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            SCOPED_TRACE(fmt::format("killed at {}/7", i));
            const std::string now = read_all(path);
            EXPECT_TRUE(now == old_text || now == new_text) << "the file holds " << now.size() << " bytes";
            auto others = names_in(dir.string());
            EXPECT_EQ(others.erase("big.txt"), 1u) << "the file is gone";
            EXPECT_LE(others.size(), 1u) << "more than one other name is left";
            for (const auto& name : others) {
                EXPECT_TRUE(is_writers_hidden_name(name)) << "left: " << name;
                EXPECT_TRUE(now == old_text) << "the hidden name " << name << " is left beside the new text";
                const std::string hidden = read_all(at(name));
                EXPECT_TRUE(hidden == new_text) << "the hidden name " << name << " holds " << hidden.size()
                                                << " bytes, not the whole new text";
                // The next kill starts from a folder with the file alone.
                fs::remove(dir / name);
            }
        }
    }
}

// A write stopped between linking its new file under the hidden name and
// renaming that over the file leaves the name; its note is locked while the
// writer lives, so a start meanwhile keeps it, and once the writer is killed
// the next start removes the name and the note, and leaves the file with its
// old text alone in its folder.
TEST_F(ExistingFile, AWriteKilledBeforeItsRenameLeavesANameTheNextStartRemoves) {
    const std::string path = at("file.txt");
    const std::string notes = (dir / ".notes").string();
    file_ops::keep_write_notes_in(notes);
    for (const auto& command : kCommands) {
        SCOPED_TRACE(command.name);
        write_all(path, kOld);
        int stopped[2];
        ASSERT_EQ(::pipe2(stopped, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            file_ops::ScopedWriteStepHook hook([&](file_ops::WriteStep step) {
                if (step != file_ops::WriteStep::Rename) return;
                (void)!::write(stopped[1], "R", 1);
                ::pause();  // until killed
            });
            command.run(path, kOld, kNew);
            ::_exit(0);
        }
        ::close(stopped[1]);
        char c = 0;
        const bool reached = ::read(stopped[0], &c, 1) == 1;
        ::close(stopped[0]);
        std::vector<std::string> kept_while_alive;
        if (reached) kept_while_alive = file_ops::remove_unfinished_writes();
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(reached) << "the write never reached its rename";
        EXPECT_EQ(kept_while_alive, std::vector<std::string>{}) << "a live writer's name was removed";
        auto left = names_in(dir.string());
        left.erase(".notes");
        ASSERT_EQ(left.size(), 2u) << "the killed write left no hidden name beside the file";
        EXPECT_EQ(names_in(notes).size(), 1u);
        const auto removed = file_ops::remove_unfinished_writes();
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_TRUE(file_ops::is_hidden_name(fs::path(removed[0]).filename().string())) << removed[0];
        EXPECT_EQ(fs::path(removed[0]).parent_path(), fs::canonical(dir));
        EXPECT_EQ(names_in(dir.string()), (std::set<std::string>{".notes", "file.txt"}));
        EXPECT_EQ(names_in(notes), std::set<std::string>{});
        EXPECT_EQ(read_all(path), kOld);
    }
    file_ops::keep_write_notes_in("");
}

// Folders given the append-only or immutable flag, which lose it again
// whatever the test did, so that they can be removed.
class FlaggedFolder : public TempDirTest {
protected:
    void TearDown() override {
        for (const auto& folder : flagged) set_flags(folder, FS_APPEND_FL | FS_IMMUTABLE_FL, false);
        TempDirTest::TearDown();
    }
    // Gives the folder `flag`; it is taken off in TearDown.
    bool flag_folder(const std::string& folder, int flag) {
        flagged.push_back(folder);
        return set_flags(folder, flag);
    }
    std::vector<std::string> flagged;
};

// An append-only folder takes new names but lets none go (no rename out of
// it, no removal), an immutable one takes none: a hidden name linked in
// there could never be renamed over the file nor taken away. A write there
// goes in place or, for a new file, straight under its name, and leaves no
// other name in the folder; the private file, which is never written in
// place, is refused.
TEST_F(FlaggedFolder, AWriteLeavesNoHiddenNameInAFolderThatKeepsItsNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: setting a folder's append-only flag takes CAP_LINUX_IMMUTABLE";
    if (flags_of(dir.string()) < 0) GTEST_SKIP() << "the file system here keeps no attribute flags";
    const Command private_file{"replace_private_file", [](const std::string& path, const std::string&,
                                                          const std::string& after) {
                                   return answer(file_ops::replace_private_file(path, after));
                               }};
    const Command& edit = kCommands[0];
    const Command& write = kCommands[1];
    const std::string kRefused = "Operation not permitted (os error 1)";
    struct Row {
        const char* folder;
        int flag;
        const Command& command;
        bool exists;         // the file is there before the command
        std::string answer;  // "OK" (the file then reads the new text), or the refusal
        // Run by user 1234, who owns the folder and the file but may not
        // list the folder (mode 0300): its flags are read all the same.
        bool unlisted = false;
    };
    const Row rows[] = {
        {"append-only", FS_APPEND_FL, edit, true, "OK"},
        {"append-only", FS_APPEND_FL, write, true, "OK"},
        {"append-only", FS_APPEND_FL, write, false, "OK"},
        {"append-only", FS_APPEND_FL, private_file, true, kRefused},
        {"append-only unlisted", FS_APPEND_FL, edit, true, "OK", true},
        {"append-only unlisted", FS_APPEND_FL, write, true, "OK", true},
        {"immutable", FS_IMMUTABLE_FL, edit, true, "OK"},
        {"immutable", FS_IMMUTABLE_FL, write, true, "OK"},
        {"immutable", FS_IMMUTABLE_FL, private_file, true, kRefused},
    };
    ::chmod(dir.c_str(), 0755);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{}, {} file, {} folder", row.command.name, row.exists ? "existing" : "new",
                                 row.folder));
        const std::string folder = at(fmt::format("flagged{}", n++));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string path = folder + "/f.txt";
        if (row.exists) write_all(path, kOld);
        if (row.unlisted) {
            ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0);
            ASSERT_EQ(::chown(folder.c_str(), kUser, kGroup), 0);
            ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
        }
        ASSERT_TRUE(flag_folder(folder, row.flag)) << std::strerror(errno);
        ASSERT_EQ(flags_of(folder) & row.flag, row.flag);
        EXPECT_EQ(in_child([&] {
                      if (row.unlisted) become_user();
                      return row.command.run(path, kOld, kNew);
                  }),
                  row.answer);
        EXPECT_EQ(read_all(path), row.answer == "OK" ? kNew : kOld);
        EXPECT_EQ(names_in(folder), std::set<std::string>{"f.txt"});
    }
}

// A write of a file that is given to another file each time the write has
// opened it gives up after its tries and says so: nothing was written, not
// the files it opened (under their other names), not what the path names at
// the end. The old file keeps no other name, one (so the check before the
// new file's rename finds it gone) or two (the check before a write in
// place).
TEST_F(ExistingFile, AWriteWhoseFileIsReplacedOnEveryTryGivesUpSayingSo) {
    for (const int more_links : {0, 1, 2}) {
        SCOPED_TRACE(fmt::format("{} more name(s)", more_links));
        const std::string folder = at(fmt::format("swapped{}", more_links));
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string path = folder + "/f.txt";
        // Each file put at the path, with its other names, and its text.
        std::map<std::string, std::string> others;
        const auto make = [&](const std::string& file, const std::string& text) {
            write_all(file, text);
            for (int i = 0; i < more_links; ++i) {
                const std::string name = fmt::format("{}-{}", file, i);
                ASSERT_EQ(::link(file.c_str(), name.c_str()), 0);
                others[name] = text;
            }
        };
        make(path, kOld);
        int swaps = 0;
        std::string last;
        std::string got;
        {
            file_ops::ScopedWriteHook hook([&] {
                const std::string next = fmt::format("{}/swap{}", folder, swaps);
                last = fmt::format("swapped in {}\n", swaps++);
                make(next, last);
                ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0);
            });
            got = answer(file_ops::write_whole_file(path, kNew));
        }
        ASSERT_GT(swaps, 0);
        EXPECT_EQ(got, file_ops::kWrittenFileKeptReplaced);
        EXPECT_EQ(read_all(path), last);
        std::set<std::string> expected{"f.txt"};
        for (const auto& [name, text] : others) {
            EXPECT_EQ(read_all(name), text) << name;
            expected.insert(fs::path(name).filename().string());
        }
        EXPECT_EQ(names_in(folder), expected);
    }
}

// The same against another thread that renames its own new file over the
// path as fast as it can: each write is done (and the path then reads its
// text or the swapper's) or gives up as above, and leaves nothing behind.
TEST_F(ExistingFile, WritesRacingARenamingSwapperAreDoneOrGiveUpSayingSo) {
    const std::string path = at("f.txt");
    const std::string staging = at("swapper.txt");
    write_all(path, kOld);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string text = "the swapper's text\n";
        while (!stop.load()) {
            file_ops::UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
            fd = file_ops::UniqueFd();
            if (::rename(staging.c_str(), path.c_str()) != 0) break;
            ++swaps;
        }
    });
    // The writes start once the swapper is at work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (swaps.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    std::map<std::string, int> answers;
    for (int i = 0; i < 40; ++i) ++answers[answer(file_ops::write_whole_file(path, kNew))];
    stop = true;
    swapper.join();
    ASSERT_GT(swaps.load(), 0) << "the swapper never swapped";
    answers.erase("OK");
    answers.erase(file_ops::kWrittenFileKeptReplaced);
    EXPECT_TRUE(answers.empty()) << "first other answer: " << answers.begin()->first;
    const std::string now = read_all(path);
    EXPECT_TRUE(now == kNew || now == "the swapper's text\n") << now;
    auto left = names_in(dir.string());
    left.erase("swapper.txt");
    EXPECT_EQ(left, std::set<std::string>{"f.txt"});
}

}  // namespace
}  // namespace kelo::testing
