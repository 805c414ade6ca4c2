#include "host/plugins/plugins.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "host/plugins/plugin_args.h"
#include "runtime/runtime.h"
#include "support/url.h"

namespace kelo::host::plugins {
namespace fsys = std::filesystem;

namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

Status mkdirs(const std::string& path, fsys::perms perms = fsys::perms::owner_all) {
    std::error_code ec;
    fsys::create_directories(path, ec);
    if (ec) return err(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return {};
}

}  // namespace

std::string home_dir(const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (auto h = env("HOME"); h && !h->empty()) return *h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string config_home(const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty() && (*v)[0] == '/') return *v;
    return home_dir(env) + "/.config";
}

std::string data_home(const std::function<std::optional<std::string>(const std::string&)>& env) {
    if (auto v = env("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return *v;
    return home_dir(env) + "/.local/share";
}

// ---- single instance ----

namespace {

// Why the folder at `path`, of status `st`, is no private folder of this
// user: none when it is one.
std::optional<std::string> not_private(const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", path);
    if (st.st_uid != getuid()) return fmt::format("{} belongs to user {}, not to user {}", path, st.st_uid, getuid());
    if ((st.st_mode & 077) != 0)
        return fmt::format("{} is open to other users (mode {:04o})", path, st.st_mode & 07777);
    return std::nullopt;
}

}  // namespace

Result<std::string> private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return err(fmt::format("cannot create {}: {}", path, os_error(errno)));
    // Another local user may have made it first: look at what is there.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return err(fmt::format("cannot look at {}: {}", path, os_error(errno)));
    if (S_ISLNK(st.st_mode)) return err(fmt::format("{} is a symbolic link", path));
    if (auto why = not_private(path, st)) return err(*why);
    return path;
}

Result<std::string> runtime_folder(const std::optional<std::string>& session, const std::string& fallback,
                                   std::string* passed_over) {
    std::optional<std::string> why;
    if (!session || session->empty()) {
        why = "XDG_RUNTIME_DIR is not set";
    } else if ((*session)[0] != '/') {
        why = fmt::format("XDG_RUNTIME_DIR ({}) is not an absolute path", *session);
    } else {
        // The session may give its folder through a link: what it leads to
        // is what must be private.
        struct stat st {};
        if (::stat(session->c_str(), &st) != 0)
            why = fmt::format("cannot look at {}: {}", *session, os_error(errno));
        else
            why = not_private(*session, st);
        if (!why) return *session;
    }
    if (passed_over) *passed_over = *why;
    return private_folder(fallback);
}

Result<std::string> runtime_folder(std::string* passed_over) {
    const char* session = std::getenv("XDG_RUNTIME_DIR");
    return runtime_folder(session ? std::optional<std::string>(session) : std::nullopt,
                          fmt::format("/tmp/kelo-{}", getuid()), passed_over);
}

namespace {

using Clock = std::chrono::steady_clock;

// Seconds for a text ("2", "0.5").
double in_seconds(std::chrono::milliseconds t) { return static_cast<double>(t.count()) / 1000.0; }

// The longest name a socket address holds, its NUL not counted.
constexpr std::size_t kMaxSocketName = sizeof(sockaddr_un::sun_path) - 1;

// The address of the socket `name` in the folder `dir`, open as dir_fd: its
// path where that fits an address, else the same file reached through the
// folder's descriptor ("/proc/self/fd/<dir_fd>/<name>"), which is short
// whatever the folder's path. Never through a change of the working
// directory: other threads run.
Result<sockaddr_un> socket_address(const std::string& dir, int dir_fd, const std::string& name) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/" + name;
    if (path.size() > kMaxSocketName) path = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
    if (path.size() > kMaxSocketName)
        return err(fmt::format("{} is {} bytes, longer than a socket address holds ({} bytes)", path, path.size(),
                               kMaxSocketName));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A new socket of the guard's kind; -1 with errno.
int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// The folder for the lock and the socket, held open so that both are made in
// the folder that was checked. A link in its last step is followed only for
// the session's runtime folder, which is taken through a link as the session
// sets it; a private folder is never a link.
Result<file_ops::UniqueFd> open_instance_folder(const std::string& dir) {
    const char* session = std::getenv("XDG_RUNTIME_DIR");
    const int follow = session && dir == session ? 0 : O_NOFOLLOW;
    file_ops::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
    if (!fd) return err(fmt::format("cannot open {}: {}", dir, os_error(errno)));
    return fd;
}

// Removes what is at `name` in the folder `dir_fd` (a link itself, never
// what it leads to; a folder only when it is empty); false with errno.
bool remove_name(int dir_fd, const char* name) {
    return ::unlinkat(dir_fd, name, 0) == 0 || (errno == EISDIR && ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0);
}

// What a file of mode `mode` is, in words.
const char* kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFDIR: return "a folder";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "no regular file";
    }
}

// How long a launch waits for another that is replacing what was at the
// lock's name (that takes a moment), and how often the name is looked at
// again when what is there changes while it is opened.
constexpr std::chrono::milliseconds kReplaceWait{2000};
constexpr std::chrono::milliseconds kReplacePause{10};
constexpr int kLockOpenAttempts = 8;

// The lock file, or why the program runs without the guard.
struct LockFile {
    file_ops::UniqueFd fd;  // none: no guard
    std::string note;       // for the log at Warn once the program is ready; "" when there is nothing to say
};

enum class Replaced { Done, Again, Cannot };

// Replaces `kind`, found at the lock's `name` in the folder `dir_fd`, with a
// new lock file (into `out`), or says why it cannot be (Cannot, in
// out.note). Only one launch at a time does this, holding the folder's own
// lock: one that looked at the name before another replaced what was there
// then finds the other's lock file, a regular file, and leaves it (Again).
// Nothing else takes a name away, so a regular file at it, which an
// instance may hold, is never removed.
Replaced replace_at_lock_name(int dir_fd, const std::string& name, const std::string& path, const char* kind,
                              LockFile& out) {
    const auto cannot = [&](const std::string& why) {
        out.note = fmt::format("[single-instance] running without the single-instance guard: {}", why);
        return Replaced::Cannot;
    };
    file_ops::UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return cannot(fmt::format("{} is {} and its folder cannot be opened: {}", path, kind, os_error(errno)));
    const auto until = Clock::now() + kReplaceWait;
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        if (e != EWOULDBLOCK && e != EINTR)
            return cannot(fmt::format("{} is {} and its folder cannot be locked: {}", path, kind, os_error(e)));
        if (Clock::now() >= until)
            return cannot(fmt::format("{} is {}, and another launch has been replacing it for {} s", path, kind,
                                      in_seconds(kReplaceWait)));
        std::this_thread::sleep_for(kReplacePause);
    }
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Replaced::Again;
        return cannot(fmt::format("cannot look at {}: {}", path, os_error(errno)));
    }
    if (S_ISREG(st.st_mode)) return Replaced::Again;
    kind = kind_of(st.st_mode);
    if (!remove_name(dir_fd, name.c_str()))
        return cannot(fmt::format("{} is {}, not the program's lock file, and cannot be removed: {}", path, kind,
                                  os_error(errno)));
    out.fd = file_ops::UniqueFd(
        ::openat(dir_fd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!out.fd) {
        if (errno == EEXIST) return Replaced::Again;  // a launch that looked after the removal made it
        return cannot(fmt::format("{} was {} and no lock file can be made in its place: {}", path, kind,
                                  os_error(errno)));
    }
    out.note = fmt::format("[single-instance] {} was {}, not the program's lock file: a new lock file is in its place",
                           path, kind);
    return Replaced::Done;
}

// The lock file `name` in the folder `dir_fd` (`path` for the texts), made
// when missing. It is a regular file of the program's own: what else is at
// the name (a link, a FIFO, a folder, a socket, a device) is never followed,
// opened or waited on; it is replaced by a new lock file, or where that
// cannot be the program runs without the guard. A failure to open a regular
// file at the name fails the start.
Result<LockFile> open_lock_file(int dir_fd, const std::string& name, const std::string& path) {
    LockFile out;
    for (int attempt = 0; attempt < kLockOpenAttempts; ++attempt) {
        struct stat st {};
        const bool there = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) return err(fmt::format("cannot look at {}: {}", path, os_error(errno)));
        if (there && !S_ISREG(st.st_mode)) {
            ScopedLockReplaceHook::run();
            const Replaced r = replace_at_lock_name(dir_fd, name, path, kind_of(st.st_mode), out);
            if (r != Replaced::Again) return out;
            continue;
        }
        // What is at the name may change after the look: the open follows
        // no link and waits on nothing, and takes only a regular file.
        file_ops::UniqueFd fd(
            ::openat(dir_fd, name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
        if (!fd && errno != ELOOP && errno != EISDIR && errno != ENXIO)
            return err(fmt::format("cannot open {}: {}", path, os_error(errno)));
        if (fd && ::fstat(fd.get(), &st) != 0) return err(fmt::format("cannot look at {}: {}", path, os_error(errno)));
        if (fd && S_ISREG(st.st_mode)) {
            out.fd = std::move(fd);
            return out;
        }
    }
    out.note = fmt::format("[single-instance] running without the single-instance guard: what is at {} kept changing "
                           "while it was opened",
                           path);
    return out;
}

std::vector<std::string> own_args_and_cwd(std::string* cwd) {
    std::vector<std::string> args;
    const std::string all = file_ops::read_regular_file("/proc/self/cmdline", file_ops::kMaxUntoldBytes).value_or("");
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    char buf[4096];
    *cwd = ::getcwd(buf, sizeof buf) ? buf : "";
    return args;
}

// Waits until `fd` is ready for `events` (or has hung up or failed, which
// the next call on it tells), but not past `deadline`: 1 when it is, 0 when
// the time ran out, -1 with errno when the wait failed.
int wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0) return 1;
        if (ready < 0 && errno != EINTR) return -1;
    }
}

// The hand-over's text up to its end, or why it was not read whole.
Result<std::string> read_hand_over(int fd) {
    const auto deadline = Clock::now() + kHandOverTime;
    std::string text;
    std::vector<char> buf(std::size_t{1} << 16);
    for (;;) {
        const int ready = wait_ready(fd, POLLIN, deadline);
        if (ready == 0)
            return err(fmt::format("it did not end within {} s ({} bytes came)", kHandOverTime.count(), text.size()));
        if (ready < 0) return err(fmt::format("waiting for it failed: {}", os_error(errno)));
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return err(fmt::format("reading it failed after {} bytes: {}", text.size(), os_error(errno)));
        }
        if (n == 0) return text;
        if (text.size() + static_cast<std::size_t>(n) > kMaxHandOverBytes)
            return err(fmt::format("it is larger than {} bytes", kMaxHandOverBytes));
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
}

// How long a second launch looks for the running instance's socket: the
// instance takes its lock a moment before its socket listens.
constexpr std::chrono::milliseconds kConnectTime{2000};
constexpr std::chrono::milliseconds kConnectPause{50};

// Hands `message` to the running instance at `addr` (its socket `sock_path`)
// and waits until the instance has taken it; else why it was not handed
// over. A listener of another user is sent nothing: only this user's own
// instance gets a launch's arguments (a link may carry a sign-in token).
// Everything, from the first connect to the instance's close, is done by
// `bound` from now, whatever the instance does: one that is stopped, or
// takes no connection from its full queue, or never closes, is given up on
// then.
Status hand_over_to_instance(const sockaddr_un& addr, const std::string& sock_path, std::string_view message,
                             std::chrono::milliseconds bound) {
    const auto start = Clock::now();
    const auto deadline = start + bound;
    const auto seek_time = std::min(kConnectTime, bound);
    const auto not_taken = [&] {
        return err(fmt::format("the instance at {} did not take them within {} s", sock_path, in_seconds(bound)));
    };
    file_ops::UniqueFd fd;
    for (;;) {
        fd = file_ops::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return err(fmt::format("cannot create a socket: {}", os_error(errno)));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        const int connect_error = errno;
        // A full queue (EAGAIN) is an instance that listens but takes no
        // connection now: it is tried until the end. No socket yet, or none
        // listening, only for the moment an instance takes to listen.
        const auto now = Clock::now();
        if (connect_error == EAGAIN && now >= deadline) return not_taken();
        if (connect_error != EAGAIN && now >= start + seek_time)
            return err(fmt::format("no connection to {} within {} s: {}", sock_path, in_seconds(seek_time),
                                   os_error(connect_error)));
        std::this_thread::sleep_for(std::min<Clock::duration>(kConnectPause, deadline - now));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return err(fmt::format("the user of the listener at {} is not known: {}", sock_path, os_error(errno)));
    if (cred.uid != getuid())
        return err(fmt::format("the listener at {} is of user {} (process {}), not of user {}", sock_path, cred.uid,
                               cred.pid, getuid()));
    while (!message.empty()) {
        // MSG_NOSIGNAL: no SIGPIPE when the running instance has gone.
        const ssize_t n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            message.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        const int ready = errno == EAGAIN ? wait_ready(fd.get(), POLLOUT, deadline) : -1;
        if (ready == 0) return not_taken();
        if (ready < 0) return err(fmt::format("sending them to {} failed: {}", sock_path, os_error(errno)));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // The running instance closes the connection once it has taken the
    // hand-over; it sends nothing, and what comes is passed over (not past
    // the deadline either).
    for (;;) {
        char buf[256];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return {};
        if (n > 0 && Clock::now() >= deadline) return not_taken();
        if (n > 0 || errno == EINTR) continue;
        const int ready = errno == EAGAIN ? wait_ready(fd.get(), POLLIN, deadline) : -1;
        if (ready == 0) return not_taken();
        if (ready < 0)
            return err(fmt::format("the connection to {} failed before the instance took them: {}", sock_path,
                                   os_error(errno)));
    }
}

struct HandOver {
    std::vector<std::string> args;
    std::string cwd;
};

// The arguments and working directory a hand-over's JSON text holds.
Result<HandOver> decode_hand_over(const std::string& text) {
    if (text.empty()) return err("it is empty");
    Value msg;
    try {
        msg = Value::parse(text);
    } catch (const Value::parse_error& e) {
        // What the text holds stays out of the reason: it may be megabytes.
        if (e.byte > text.size()) return err(fmt::format("its JSON text ends early, after {} bytes", text.size()));
        return err(fmt::format("it is not JSON (byte {} of {})", e.byte, text.size()));
    }
    if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array())
        return err("its JSON text holds no list of arguments");
    HandOver out;
    for (const auto& a : msg["args"])
        if (a.is_string()) out.args.push_back(a.get<std::string>());
    if (auto cwd = msg.find("cwd"); cwd != msg.end() && cwd->is_string()) out.cwd = cwd->get<std::string>();
    return out;
}

// Hand-overs read at once; a further connection waits in the socket's queue.
constexpr std::ptrdiff_t kHandOverReaders = 8;

// The order in which launches reach the main thread: a hand-over takes its
// turn once it is read, and posts when every earlier turn has posted, so a
// launch whose callback takes long (a long link's parse) is not overtaken by
// one read after it.
class PostTurns {
public:
    std::uint64_t take() {
        std::lock_guard<std::mutex> lock(mu_);
        return next_++;
    }
    void wait_for(std::uint64_t turn) {
        std::unique_lock<std::mutex> lock(mu_);
        moved_.wait(lock, [&] { return serving_ == turn; });
    }
    void pass() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++serving_;
        }
        moved_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable moved_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace

Plugin single_instance(SecondInstanceCallback callback, UnreadHandOverCallback unread,
                       std::function<Result<std::string>(std::string* passed_over)> folder,
                       std::chrono::milliseconds hand_over_bound) {
    Plugin p;
    p.name = "single-instance";
    // The guard starts before the log plug-in has installed the log's sinks:
    // what it has to say of its folder is logged once the program is ready.
    auto notes = std::make_shared<std::vector<std::string>>();
    p.on_run_event = [notes](const ShellHandle&, const RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        for (const auto& note : *notes) HLOG(Warn, "single_instance", "{}", note);
        notes->clear();
    };
    p.init = [callback, unread, folder, notes, hand_over_bound](const ShellHandle& h, const Value&) -> Status {
        std::string passed_over;
        auto found = folder(&passed_over);
        if (!passed_over.empty())
            notes->push_back(fmt::format(
                "[single-instance] the session's runtime folder is not used: {}{}", passed_over,
                found ? fmt::format("; the program's private folder {} is used instead", *found) : ""));
        if (!found) {
            notes->push_back(fmt::format("[single-instance] no private folder for the instance lock, running without "
                                         "the single-instance guard: {}",
                                         found.error()));
            return {};
        }
        const std::string dir = *found;
        const std::string id = h.context().identifier;
        const std::string lock_name = id + ".lock";
        const std::string sock_name = id + ".sock";
        const std::string lock_path = dir + "/" + lock_name;
        const std::string sock_path = dir + "/" + sock_name;
        auto folder_fd = open_instance_folder(dir);
        if (!folder_fd) return err(folder_fd.error());
        const int dir_fd = folder_fd->get();  // open until the socket is bound or reached
        auto addr = socket_address(dir, dir_fd, sock_name);
        if (!addr) return err(fmt::format("cannot create the instance socket: {}", addr.error()));
        auto lock_file = open_lock_file(dir_fd, lock_name, lock_path);
        if (!lock_file) return err(lock_file.error());
        if (!lock_file->note.empty()) notes->push_back(std::move(lock_file->note));
        if (!lock_file->fd) return {};  // no guard: the note says why
        file_ops::UniqueFd lock = std::move(lock_file->fd);
        int lock_error = 0;
        while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && (lock_error = errno) == EINTR) lock_error = 0;
        if (lock_error != 0 && lock_error != EWOULDBLOCK)
            return err(fmt::format("cannot lock {}: {}", lock_path, os_error(lock_error)));
        if (lock_error == EWOULDBLOCK) {
            // Another instance runs: hand over the arguments and end. A
            // launch that could not hand them over fails its start and says
            // why, so that it never passes for one that did.
            std::string cwd;
            auto args = h.args();
            if (args.empty()) args = own_args_and_cwd(&cwd);
            char buf[4096];
            cwd = ::getcwd(buf, sizeof buf) ? buf : "";
            const std::string message = Value{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Value::error_handler_t::replace);
            if (auto handed = hand_over_to_instance(*addr, sock_path, message, hand_over_bound); !handed)
                return err(fmt::format("this launch's arguments were not handed over to the running instance: {}",
                                       handed.error()));
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(0);
        }
        // What is at the socket's name is this instance's to replace: it
        // holds the lock. A folder there that cannot be removed leaves no
        // place for the socket, and the lock goes with it, so that no later
        // launch waits for a socket that never comes. What is no socket there
        // (an earlier instance's) is not the program's own: its going is
        // said.
        struct stat at_sock {};
        const bool foreign = ::fstatat(dir_fd, sock_name.c_str(), &at_sock, AT_SYMLINK_NOFOLLOW) == 0 &&
                             !S_ISSOCK(at_sock.st_mode);
        if (!remove_name(dir_fd, sock_name.c_str()) && errno != ENOENT) {
            notes->push_back(fmt::format("[single-instance] running without the single-instance guard: {} cannot be "
                                         "removed for the instance socket: {}",
                                         sock_path, os_error(errno)));
            return {};
        }
        if (foreign)
            notes->push_back(fmt::format("[single-instance] {} was {}, not the program's socket: the instance socket "
                                         "is in its place",
                                         sock_path, S_ISREG(at_sock.st_mode) ? "a regular file" : kind_of(at_sock.st_mode)));
        const int fd = new_socket();
        if (fd < 0) return err(fmt::format("cannot create the instance socket: {}", os_error(errno)));
        const mode_t old = ::umask(0077);
        const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
        const int bind_error = errno;
        ::umask(old);
        if (bound != 0 || ::listen(fd, 8) != 0) {
            const int e = bound != 0 ? bind_error : errno;
            ::close(fd);
            const std::string through = addr->sun_path == sock_path ? "" : fmt::format(" (through {})", addr->sun_path);
            return err(fmt::format("cannot listen on {}{}: {}", sock_path, through, os_error(e)));
        }
        std::weak_ptr<ShellCore> weak = h.core();
        auto readers = std::make_shared<std::counting_semaphore<kHandOverReaders>>(kHandOverReaders);
        auto turns = std::make_shared<PostTurns>();
        // One hand-over on its own thread: read, worked out by the callback,
        // then taken on the main thread. The connection closes only once that
        // is posted, so a second launch has ended only after what it handed
        // over is in the main thread's queue, before anything a later launch
        // hands over.
        auto take = [weak, callback, unread, readers, turns](int c) {
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
                HLOG(Warn, "single_instance", "[single-instance] a connection to the instance socket was refused: "
                                              "its user is not known: {}",
                     os_error(errno));
            } else if (cred.uid != getuid()) {
                HLOG(Warn, "single_instance", "[single-instance] a connection of user {} (process {}) to the "
                                              "instance socket was refused",
                     cred.uid, cred.pid);
            } else {
                auto text = read_hand_over(c);
                auto hand_over = text ? decode_hand_over(*text) : Result<HandOver>(err(text.error()));
                const std::uint64_t turn = turns->take();
                const std::shared_ptr<ShellCore> core = weak.lock();
                std::function<void()> task;
                if (core) {
                    std::string reason = hand_over ? "" : hand_over.error();
                    if (hand_over) {
                        try {
                            auto work =
                                callback(core->handle(), std::move(hand_over->args), std::move(hand_over->cwd));
                            if (work) task = [core, work = std::move(work)]() { work(core->handle()); };
                        } catch (const std::exception& e) {
                            reason = fmt::format("they could not be worked out: {}", e.what());
                        } catch (...) {
                            // The turn must pass whatever the callback does,
                            // or every later launch would wait for good.
                            reason = "they could not be worked out";
                        }
                    }
                    if (!reason.empty() && unread)
                        task = [core, unread, reason = std::move(reason)]() { unread(core->handle(), reason); };
                }
                turns->wait_for(turn);
                if (task) core->backend().post_main(std::move(task));
                turns->pass();
            }
            ::close(c);
            readers->release();
        };
        std::thread([fd, take, readers]() {
            for (;;) {
                readers->acquire();
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    const int e = errno;
                    readers->release();
                    if (e == EINTR || e == ECONNABORTED) continue;
                    return;
                }
                try {
                    std::thread([take, c] {
                        pthread_setname_np(pthread_self(), kHandOverThreadName);
                        take(c);
                    }).detach();
                } catch (const std::system_error&) {
                    take(c);  // no thread to be had: read it here
                }
            }
        }).detach();
        (void)lock.release();  // held for the life of the process
        return {};
    };
    return p;
}

// ---- log ----

std::string log_directory_for(const std::string& identifier,
                              const std::function<std::optional<std::string>(const std::string&)>& env) {
    return data_home(env) + "/" + identifier + "/logs";
}

std::string log_directory(const ShellHandle& h) {
    return log_directory_for(h.context().identifier, [&h](const std::string& n) { return h.env(n); });
}

namespace {
class StderrSink : public log::Sink {
public:
    void write(const log::Record&, const std::string& line) override {
        std::string out = line + "\n";
        std::fwrite(out.data(), 1, out.size(), stderr);
    }
};

class WebViewSink : public log::Sink {
public:
    WebViewSink(std::weak_ptr<ShellCore> core, std::function<bool(log::Level, const std::string&)> filter)
        : core_(std::move(core)), filter_(std::move(filter)) {}
    void write(const log::Record& record, const std::string& line) override {
        if (!filter_ || !filter_(record.level, record.target)) return;
        auto weak = core_;
        const int level = log::level_number(record.level);
        rt::spawn_task([weak, line, level]() {
            if (auto core = weak.lock())
                (void)core->handle().emit_all("log://log", Value{{"message", line}, {"level", level}});
        });
    }

private:
    std::weak_ptr<ShellCore> core_;
    std::function<bool(log::Level, const std::string&)> filter_;
};
}  // namespace

Plugin log_plugin(LogOptions options) {
    Plugin p;
    p.name = "log";
    p.command = page_log_command;
    p.init = [options](const ShellHandle& h, const Value&) -> Status {
        log::set_min_level(options.min_level);
        const std::string dir = log_directory(h);
        if (auto st = mkdirs(dir); !st) return err(fmt::format("cannot create the log folder {}: {}", dir, st.error()));
        std::string error;
        bool not_regular = false;
        const std::string path = dir + "/" + options.file_base_name + ".log";
        auto file = log::FileSink::open(path, options.max_file_size, &error, &not_regular);
        if (file) {
            log::add_sink(file);
        } else if (not_regular) {
            // Something put at the log file's name (a pipe, a link, a folder)
            // keeps no record and stops no start: the records go to the other
            // targets, and standard error says once why the file has none.
            std::fprintf(stderr, "the log file %s is not written: %s\n", log::escape_bytes(path).c_str(),
                         error.c_str());
            std::fflush(stderr);
        } else {
            return err(fmt::format("cannot open the log file: {}", error));
        }
        if (options.to_stdout) {
            if (options.stdout_is_stderr)
                log::add_sink(std::make_shared<StderrSink>());
            else
                log::add_sink(std::make_shared<log::StdoutSink>());
        }
        log::add_sink(std::make_shared<WebViewSink>(h.core(), options.webview_filter));
        return {};
    };
    return p;
}

// ---- deep links ----

namespace {
constexpr const char* kDeepLinkEvent = "deep-link://new-url";

struct DeepLinks {
    std::mutex mu;
    std::vector<std::string> schemes;  // set while the shell is built
    std::string page;                  // the window whose page gets a link it did not hear; set likewise
    std::vector<std::string> current;
    // The page's listeners for the links, by id, with the document each is
    // in, and a tie to each of those documents, which takes its listeners
    // away once the document is gone (a reload, say).
    std::map<std::uint32_t, std::string> listeners;
    std::map<std::string, std::shared_ptr<void>> ties;
    // The current link's event while no listener of the page has heard it.
    std::shared_ptr<const Value> unheard;
};
struct DeepLinkState {
    std::shared_ptr<DeepLinks> links = std::make_shared<DeepLinks>();
};

DeepLinks* deep_links(const ShellHandle& h) {
    auto* st = h.state<DeepLinkState>();
    return st ? st->links.get() : nullptr;
}

// A document of the page is gone, and with it its listeners.
void forget_document(const std::weak_ptr<DeepLinks>& weak, const std::string& document) {
    auto d = weak.lock();
    if (!d) return;
    std::shared_ptr<void> tie;  // let go of outside the lock
    std::lock_guard<std::mutex> lock(d->mu);
    std::erase_if(d->listeners, [&](const auto& l) { return l.second == document; });
    if (auto it = d->ties.find(document); it != d->ties.end()) {
        tie = std::move(it->second);
        d->ties.erase(it);
    }
}

// A listener of the page for the links: one put in place takes the link
// that the page has not heard, if there is one; one taken away no longer
// hears the links.
void deep_link_listener(const ShellHandle& h, const CommandCall& call, const std::string& event, std::uint32_t id,
                        bool added) {
    if (event != kDeepLinkEvent) return;
    auto* st = h.state<DeepLinkState>();
    if (!st || call.window_label != st->links->page) return;
    auto& d = *st->links;
    std::shared_ptr<void> tie;  // let go of outside the lock
    if (!added) {
        std::lock_guard<std::mutex> lock(d.mu);
        auto it = d.listeners.find(id);
        if (it == d.listeners.end()) return;
        const std::string document = std::move(it->second);
        d.listeners.erase(it);
        for (const auto& l : d.listeners)
            if (l.second == document) return;
        if (auto t = d.ties.find(document); t != d.ties.end()) {
            tie = std::move(t->second);
            d.ties.erase(t);
        }
        return;
    }
    const auto window = h.window(call.window_label);
    if (!window) return;
    std::shared_ptr<const Value> give;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        if (!d.ties.count(call.document)) {
            auto made = window->tie_to_document(
                call.document, [weak = std::weak_ptr<DeepLinks>(st->links), document = call.document] {
                    forget_document(weak, document);
                });
            if (!made) return;  // a late call of a document that is gone: nothing of it listens
            d.ties.emplace(call.document, std::move(*made));
        }
        d.listeners.emplace(id, call.document);
        give = std::move(d.unheard);
    }
    if (give) (void)window->emit(kDeepLinkEvent, *give);
}
}  // namespace

std::optional<std::string> deep_link_of(const std::vector<std::string>& schemes, const std::string& text) {
    const auto scheme = url::scheme_of(text);
    if (!scheme || std::find(schemes.begin(), schemes.end(), *scheme) == schemes.end()) return std::nullopt;
    auto parsed = url::parse(text);
    if (!parsed) return std::nullopt;
    return url::serialize(*parsed);
}

Plugin deep_link(std::string page) {
    Plugin p;
    p.name = "deep-link";
    p.init = [page = std::move(page)](const ShellHandle& h, const Value& cfg) -> Status {
        DeepLinkState st;
        st.links->page = page;
        if (cfg.is_object() && cfg.contains("desktop") && cfg["desktop"].is_object()) {
            const auto& d = cfg["desktop"];
            if (d.contains("schemes") && d["schemes"].is_array())
                for (const auto& s : d["schemes"])
                    if (s.is_string()) st.links->schemes.push_back(s.get<std::string>());
        }
        h.manage<DeepLinkState>(st);
        return {};
    };
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        if (command == "get_current") {
            auto cur = deep_link_current(h);
            call.reply->resolve(cur.empty() ? Value(nullptr) : Value(cur));
            return true;
        }
        return false;
    };
    p.on_listener = deep_link_listener;
    return p;
}

std::vector<std::string> deep_link_schemes(const ShellHandle& h) {
    auto* d = deep_links(h);
    if (!d) return {};
    std::lock_guard<std::mutex> lock(d->mu);
    return d->schemes;
}

void deep_link_new_url(const ShellHandle& h, std::string url, Value event) {
    auto* d = deep_links(h);
    if (!d) return;
    auto sent = std::make_shared<const Value>(std::move(event));
    std::vector<std::string> current;
    current.push_back(std::move(url));
    std::shared_ptr<const Value> before;  // both let go of outside the lock
    {
        std::lock_guard<std::mutex> lock(d->mu);
        d->current.swap(current);
        // Heard when a document of the page listens for it now; else it
        // waits for the page's next listener, in place of any earlier one.
        before = std::exchange(d->unheard, d->listeners.empty() ? sent : nullptr);
    }
    (void)h.emit_all(kDeepLinkEvent, *sent);
}

std::vector<std::string> deep_link_current(const ShellHandle& h) {
    auto* d = deep_links(h);
    if (!d) return {};
    std::lock_guard<std::mutex> lock(d->mu);
    return d->current;
}

// ---- process ----

Plugin process() {
    Plugin p;
    p.name = "process";
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        if (command == "exit") {
            // The code is an i32 as given: a wider number must never wrap
            // into another code (the restart code among them).
            auto code = opt_arg<std::int32_t>(call, "code");
            if (!code) {
                call.reply->reject(code.error());
                return true;
            }
            call.reply->resolve(nullptr);
            h.exit(code->value_or(0));
            return true;
        }
        if (command == "restart") {
            call.reply->resolve(nullptr);
            h.restart();
            return true;
        }
        return false;
    };
    return p;
}

// ---- start at login ----

namespace {
struct AutostartState {
    std::vector<std::string> args;
    // Every operation on the entry: the page's commands and the start's
    // refresh, one at a time in the order they were asked.
    rt::SerialQueue operations;
};

constexpr const char* kAutostartUnmanaged = "state not managed: the start-at-login plug-in is not registered";

// What is at the entry's name, looked at as a desktop would start it: the
// status of the file the name leads to, or -1 with errno.
int look_at_entry(const std::string& path, struct stat* st) {
    ScopedAutostartLookHook::run();
    return ::stat(path.c_str(), st);
}

std::string desktop_quote(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}
}  // namespace

Plugin autostart(std::vector<std::string> launch_args) {
    Plugin p;
    p.name = "autostart";
    p.init = [launch_args](const ShellHandle& h, const Value&) -> Status {
        h.manage<AutostartState>(AutostartState{launch_args, rt::SerialQueue()});
        return {};
    };
    // The entry is in the user's folders, which may not answer (a home on a
    // network mount): each command is an operation of the entry's queue,
    // never run on the main thread, where the page's other calls would wait
    // behind it. It answers once it has taken effect, after every operation
    // asked before it (a switch turned on and off ends off).
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        std::function<void()> operation;
        if (command == "is_enabled") {
            operation = [h, reply = call.reply] {
                auto r = autostart_is_enabled(h);
                if (r) reply->resolve(*r); else reply->reject(r.error());
            };
        } else if (command == "enable" || command == "disable") {
            operation = [h, reply = call.reply, enable = command == "enable"] {
                auto st = enable ? autostart_enable(h) : autostart_disable(h);
                if (st) reply->resolve(nullptr); else reply->reject(st.error());
            };
        } else {
            return false;
        }
        if (!autostart_queue(h, std::move(operation))) call.reply->reject(kAutostartUnmanaged);
        return true;
    };
    return p;
}

bool autostart_queue(const ShellHandle& h, std::function<void()> operation) {
    auto* st = h.state<AutostartState>();
    if (!st) return false;
    st->operations.post(std::move(operation));
    return true;
}

bool autostart_wait_idle(const ShellHandle& h, std::chrono::milliseconds timeout) {
    const auto* st = h.state<AutostartState>();
    return !st || st->operations.wait_idle(timeout);
}

std::size_t autostart_pending(const ShellHandle& h) {
    const auto* st = h.state<AutostartState>();
    return st ? st->operations.pending() : 0;
}

std::string autostart_entry_path(const ShellHandle& h) {
    return config_home([&h](const std::string& n) { return h.env(n); }) + "/autostart/" + h.context().product_name +
           ".desktop";
}

Result<bool> autostart_is_enabled(const ShellHandle& h) {
    if (!h.state<AutostartState>()) return err(kAutostartUnmanaged);
    // Only a regular file is an entry that a desktop starts: a link to
    // /dev/null (a user's way to keep the entry from being made), a pipe or
    // a folder at the name is none.
    struct stat st {};
    return look_at_entry(autostart_entry_path(h), &st) == 0 && S_ISREG(st.st_mode);
}

Status autostart_enable(const ShellHandle& h) {
    auto* st = h.state<AutostartState>();
    if (!st) return err(kAutostartUnmanaged);
    const std::string path = autostart_entry_path(h);
    std::error_code ec;
    std::string exe = fsys::read_symlink("/proc/self/exe", ec).string();
    std::string exec = desktop_quote(exe);
    for (const auto& a : st->args) exec += " " + desktop_quote(a);
    const std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + h.context().product_name +
                             "\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    // An entry that holds this text already is left as it is, so that a
    // start writes nothing. Only a regular file is read (never waiting on a
    // pipe), and of a larger one little more than the text's length.
    if (auto now = file_ops::read_regular_file(path, text.size()); now && *now == text) return {};
    const std::string folder = fsys::path(path).parent_path().string();
    if (auto made = file_ops::create_folders(folder); !made)
        return err(fmt::format("cannot create {}: {}", folder, made.error()));
    // Written whole before it takes the old entry's place (a full disk leaves
    // the old one as it was); an entry that is a link stays one, and the file
    // it leads to is written with its own mode. Only a regular file is
    // written: a device, a pipe or a folder at the name fails the call and
    // stays as it is.
    if (auto written = file_ops::write_regular_file(path, text); !written)
        return err(fmt::format("cannot write {}: {}", path, written.error()));
    return {};
}

Status autostart_disable(const ShellHandle& h) {
    const std::string path = autostart_entry_path(h);
    // Only an entry is taken away: a regular file, or a link that leads to
    // one (the link itself). Anything else at the name starts nothing at
    // login and is the user's: a link to /dev/null that keeps the entry from
    // being made stays, and so does a pipe, a folder or a link that leads
    // nowhere.
    struct stat st {};
    if (look_at_entry(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
        return err(file_ops::os_error(errno));
    }
    if (!S_ISREG(st.st_mode)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(file_ops::os_error(errno));
    return {};
}

}  // namespace kelo::host::plugins
