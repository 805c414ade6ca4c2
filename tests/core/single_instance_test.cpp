// The single-instance guard: the session's runtime folder and a shared
// temporary folder are used only when they are private folders of this user;
// what is no regular file at the lock's or the socket's name is replaced, or
// the guard stands aside; a second launch's hand-over is read whole up to the
// bound and in time, on threads of its own, and what cannot be read is told
// with the reason; a second launch that cannot hand over (no socket, a
// listener of another user, an instance that does not take it in time) fails
// its start and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "context/app_context.h"
#include "host/headless/headless.h"
#include "host/plugins/plugins.h"
#include "lib/lib.h"
#include "support/log.h"
#include "test_app.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Folder {
    kelo::testing::TempDir owner;
    std::string root = owner.path();
};

const std::string kIdentifier = "ai.velnor.kelo-agent";
const host::RunEvent kReady{host::RunEventKind::Ready, std::nullopt, nullptr};

// The guard alone on the headless host, with the folder `folder` gives; a
// second launch's callbacks do nothing. `bound` is how long it waits, as a
// second launch, for the running instance to take its arguments.
Result<std::shared_ptr<host::ShellCore>> build_guard(std::function<Result<std::string>(std::string*)> folder,
                                                     std::vector<std::string> args = {"kelo_agent_desktop"},
                                                     std::chrono::milliseconds bound = host::plugins::kHandOverTime) {
    host::AppBuilder builder;
    builder.plugin(host::plugins::single_instance(
        [](const host::ShellHandle&, std::vector<std::string>, std::string) {
            return std::function<void(const host::ShellHandle&)>();
        },
        [](const host::ShellHandle&, const std::string&) {}, std::move(folder), bound));
    return builder.build(context::create_app_context(context::embedded_assets()),
                         std::make_unique<host::HeadlessBackend>(), std::move(args));
}

}  // namespace

// The session's runtime folder is taken only when no one else may use it;
// else the program's private folder is, and the log says why once the
// program is ready (its log is installed after the guard).
TEST(SingleInstanceFolder, TheSessionsRuntimeFolderIsTakenOnlyWhenItIsThisUsersAlone) {
    Folder f;
    for (const mode_t mode : {0700, 0711, 0750, 0777}) {
        SCOPED_TRACE(fmt::format("a runtime folder of mode {:04o}", mode));
        const bool taken = mode == 0700;
        const std::string session = fmt::format("{}/run-{:04o}", f.root, mode);
        const std::string fallback = fmt::format("{}/private-{:04o}", f.root, mode);
        ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(session.c_str(), mode), 0);
        auto core = build_guard([&](std::string* why) { return host::plugins::runtime_folder(session, fallback, why); });
        ASSERT_TRUE(core) << core.error();
        log::ScopedCapture cap;
        (*core)->deliver_run_event(kReady);
        EXPECT_EQ(fs::exists(session + "/" + kIdentifier + ".lock"), taken);
        EXPECT_EQ(fs::exists(fallback + "/" + kIdentifier + ".lock"), !taken);
        const std::string warning = fmt::format(
            "[single-instance] the session's runtime folder is not used: {} is open to other users (mode {:04o}); "
            "the program's private folder {} is used instead",
            session, mode, fallback);
        EXPECT_EQ(cap.contains(log::Level::Warn, warning), !taken);
        if (taken) {
            EXPECT_TRUE(cap.records().empty());
        }
    }
}

TEST(SingleInstanceFolder, OnlyAPrivateFolderOfThisUserIsTaken) {
    Folder f;
    const std::string good = f.root + "/good";
    ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;  // nothing: the folder is missing
        std::string refusal;                           // "" when taken; else the end of the text
    };
    const Case cases[] = {
        {"missing", nullptr, ""},
        {"private", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ""},
        {"open to the group",
         [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0750); },
         " is open to other users (mode 0750)"},
        {"open to all, sticky",
         [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 01777); },
         " is open to other users (mode 1777)"},
        {"a link to a private folder", [&good](const std::string& p) { (void)::symlink(good.c_str(), p.c_str()); },
         " is a symbolic link"},
        {"a dangling link", [&f](const std::string& p) { (void)::symlink((f.root + "/nowhere").c_str(), p.c_str()); },
         " is a symbolic link"},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; }, " is not a folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = f.root + "/case" + std::to_string(n++);
        if (c.make) c.make(path);
        auto r = host::plugins::private_folder(path);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, path);
            EXPECT_EQ(mode_of(path), 0700) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), path + c.refusal) << c.name;
        }
    }
    if (::getuid() == 0) {
        // Made first by another user.
        const std::string theirs = f.root + "/theirs";
        ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        auto r = host::plugins::private_folder(theirs);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), theirs + " belongs to user 65534, not to user 0");
    }
}

TEST(SingleInstanceFolder, WithoutAPrivateFolderTheProgramRunsWithoutTheGuard) {
    Folder f;
    const std::string open = f.root + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string own = f.root + "/own";
    for (const auto& [folder, guarded] : std::vector<std::pair<std::string, bool>>{{open, false}, {own, true}}) {
        auto core = build_guard([folder = folder](std::string*) { return host::plugins::private_folder(folder); });
        ASSERT_TRUE(core) << core.error();
        // The program's log is installed after the guard, and the record
        // reaches it once the program is ready.
        log::ScopedCapture cap;
        (*core)->deliver_run_event(kReady);
        const std::string lock = folder + "/" + (*core)->context().identifier + ".lock";
        EXPECT_EQ(fs::exists(lock), guarded) << folder;
        const std::string warning =
            "[single-instance] no private folder for the instance lock, running without the single-instance guard: " +
            open + " is open to other users (mode 0777)";
        EXPECT_EQ(cap.contains(log::Level::Warn, warning), !guarded) << folder;
        // Nothing was made in the folder that was refused.
        if (!guarded) {
            EXPECT_TRUE(fs::is_empty(folder));
        }
    }
}

// ---- hand-overs ----

namespace {

using std::chrono::seconds;

// The guard of a running instance on the headless host, with what reached
// its two callbacks; `work`, when given, runs in the callback first, on the
// thread that read the hand-over.
struct Guard {
    kelo::testing::TempDir dir;
    std::string folder;
    host::HeadlessBackend* backend = nullptr;
    std::shared_ptr<host::ShellCore> core;
    std::mutex mu;
    std::vector<std::vector<std::string>> launches;
    std::vector<std::string> cwds;
    std::vector<std::string> unread;

    // The folder's path has folder_bytes bytes where that is given;
    // `prepare`, when given, puts things in the folder before the guard starts.
    explicit Guard(std::size_t folder_bytes = 0, std::function<void(const std::vector<std::string>&)> work = nullptr,
                   const std::function<void(const std::string& folder)>& prepare = nullptr) {
        folder = dir.path() + "/run";
        if (folder_bytes > dir.path().size() + 1)
            folder = dir.path() + "/" + std::string(folder_bytes - dir.path().size() - 1, 'r');
        ::mkdir(folder.c_str(), 0700);
        if (prepare) prepare(folder);
        host::AppBuilder builder;
        builder.plugin(host::plugins::single_instance(
            [this, work](const host::ShellHandle&, std::vector<std::string> args, std::string cwd) {
                if (work) work(args);
                return [this, args = std::move(args), cwd = std::move(cwd)](const host::ShellHandle&) {
                    std::lock_guard<std::mutex> lock(mu);
                    launches.push_back(args);
                    cwds.push_back(cwd);
                };
            },
            [this](const host::ShellHandle&, const std::string& reason) {
                std::lock_guard<std::mutex> lock(mu);
                unread.push_back(reason);
            },
            [f = folder](std::string*) { return Result<std::string>(f); }));
        auto b = std::make_unique<host::HeadlessBackend>();
        backend = b.get();
        auto built = builder.build(context::create_app_context(context::embedded_assets()), std::move(b),
                                   {"kelo_agent_desktop"});
        EXPECT_TRUE(built) << built.error();
        if (built) core = *built;
    }
    std::string socket_path() const { return folder + "/" + kIdentifier + ".sock"; }
    std::string lock_path() const { return folder + "/" + kIdentifier + ".lock"; }
    // Runs the main thread's queue until pred holds (the limit only catches a hang).
    bool wait(const std::function<bool()>& pred, seconds limit = seconds(120)) {
        return backend->run_until(
            [&] {
                std::lock_guard<std::mutex> lock(mu);
                return pred();
            },
            limit);
    }
};

// A connection to the instance socket, as a second launch makes it.
struct Peer {
    int fd = -1;
    explicit Peer(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Peer() {
        if (fd >= 0) ::close(fd);
    }
    // Sends all of data within the limit; false when the other side closed
    // first or the time ran out.
    bool send(std::string_view data, seconds limit = seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            pollfd p{fd, POLLOUT, 0};
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ::poll(&p, 1, 100);
        }
        return true;
    }
    // Ends its side and waits for the instance to close the connection.
    bool finish(seconds limit = seconds(120)) {
        ::shutdown(fd, SHUT_WR);
        return closed_by_instance(limit);
    }
    bool closed_by_instance(seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            const ssize_t n = ::read(fd, &c, 1);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
        return false;
    }
};

std::string hand_over(const std::vector<std::string>& args, const std::string& cwd = "/") {
    return Value{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// A second launch with `count` arguments of the most bytes a single
// argument can have (131072 with its NUL), each of another letter.
std::vector<std::string> largest_arguments(int count) {
    std::vector<std::string> args{"kelo_agent_desktop"};
    for (int i = 0; i < count; ++i) args.push_back(std::string(131071, static_cast<char>('a' + i)));
    return args;
}

}  // namespace

TEST(SingleInstanceHandOver, TheLargestLaunchesTheSystemAllowsArriveWhole) {
    Guard g;
    ASSERT_TRUE(g.core);
    // 6 and 12 arguments of 131,071 bytes (the second past 1 MiB), and the
    // bound both ways: a text of exactly its size, and one byte more.
    const std::string prefix = R"({"args":["kelo_agent_desktop",")", suffix = R"("],"cwd":"/"})";
    const std::string at_bound =
        prefix + std::string(host::plugins::kMaxHandOverBytes - prefix.size() - suffix.size(), 'x') + suffix;
    ASSERT_EQ(at_bound.size(), host::plugins::kMaxHandOverBytes);
    std::string past_bound = at_bound;
    past_bound.insert(prefix.size(), "x");

    for (int count : {6, 12}) {
        const auto args = largest_arguments(count);
        Peer peer(g.socket_path());
        ASSERT_GE(peer.fd, 0) << std::strerror(errno);
        ASSERT_TRUE(peer.send(hand_over(args, "/some/where")));
        EXPECT_TRUE(peer.finish());
        ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); })) << count;
        EXPECT_TRUE(g.launches.back() == args) << count << " arguments: " << g.launches.back().size();
        EXPECT_EQ(g.cwds.back(), "/some/where");
        g.launches.clear();
    }
    {
        Peer peer(g.socket_path());
        ASSERT_TRUE(peer.send(at_bound));
        EXPECT_TRUE(peer.finish());
        ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); }));
        ASSERT_EQ(g.launches.back().size(), 2u);
        EXPECT_EQ(g.launches.back()[1].size(), at_bound.size() - prefix.size() - suffix.size());
    }
    {
        Peer peer(g.socket_path());
        (void)peer.send(past_bound);  // the instance may stop reading before the end
        EXPECT_TRUE(peer.finish());
        ASSERT_TRUE(g.wait([&] { return !g.unread.empty(); }));
        EXPECT_EQ(g.unread, std::vector<std::string>{"it is larger than 67108864 bytes"});
    }
    EXPECT_EQ(g.launches.size(), 1u);
}

TEST(SingleInstanceHandOver, WhatCannotBeReadIsToldWithItsReason) {
    Guard g;
    ASSERT_TRUE(g.core);
    const std::string whole = hand_over(largest_arguments(2));
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"cut in an argument (the second launch ended while writing)", whole.substr(0, 200000),
         "its JSON text ends early, after 200000 bytes"},
        {"cut after the list", whole.substr(0, whole.rfind(',')), "its JSON text ends early, after " +
                                                                      std::to_string(whole.rfind(',')) + " bytes"},
        {"nothing at all", "", "it is empty"},
        {"not JSON", "hello", "it is not JSON (byte 1 of 5)"},
        {"text after the value", R"({"args":["kelo"]} x)", "it is not JSON (byte 19 of 19)"},
        {"no arguments", R"({"cwd":"/"})", "its JSON text holds no list of arguments"},
        {"arguments that are no list", R"({"args":"kelo"})", "its JSON text holds no list of arguments"},
        {"a list alone", R"(["kelo"])", "its JSON text holds no list of arguments"},
    };
    for (const auto& c : cases) {
        Peer peer(g.socket_path());
        ASSERT_GE(peer.fd, 0) << c.name;
        ASSERT_TRUE(peer.send(c.text)) << c.name;
        EXPECT_TRUE(peer.finish()) << c.name;
        ASSERT_TRUE(g.wait([&] { return !g.unread.empty(); })) << c.name;
        EXPECT_EQ(g.unread, std::vector<std::string>{c.reason}) << c.name;
        g.unread.clear();
    }
    // Entries that are no strings are passed over, as is a working
    // directory that is none.
    Peer peer(g.socket_path());
    ASSERT_TRUE(peer.send(R"({"args":["kelo",1,"velnor://a",null],"cwd":5})"));
    EXPECT_TRUE(peer.finish());
    ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); }));
    EXPECT_EQ(g.launches, (std::vector<std::vector<std::string>>{{"kelo", "velnor://a"}}));
    EXPECT_EQ(g.cwds, std::vector<std::string>{""});
    EXPECT_TRUE(g.unread.empty());
}

TEST(SingleInstanceHandOver, AStuckSecondLaunchHoldsUpNoOtherAndIsGivenUpOnInTime) {
    Guard g;
    ASSERT_TRUE(g.core);
    // One connects, sends half of its hand-over and goes quiet.
    const std::string text = hand_over({"kelo_agent_desktop", "velnor://stuck"});
    Peer stuck(g.socket_path());
    ASSERT_GE(stuck.fd, 0);
    ASSERT_TRUE(stuck.send(text.substr(0, 20)));
    // The next launches are taken all the same, in the order they came.
    for (const char* link : {"velnor://next/1", "velnor://next/2"}) {
        Peer next(g.socket_path());
        ASSERT_TRUE(next.send(hand_over({"kelo_agent_desktop", link})));
        EXPECT_TRUE(next.finish());
    }
    ASSERT_TRUE(g.wait([&] { return g.launches.size() == 2; }));
    EXPECT_EQ(g.launches, (std::vector<std::vector<std::string>>{{"kelo_agent_desktop", "velnor://next/1"},
                                                                 {"kelo_agent_desktop", "velnor://next/2"}}));
    EXPECT_TRUE(g.unread.empty());
    // The stuck one is given up on once its time is out.
    ASSERT_TRUE(g.wait([&] { return !g.unread.empty(); }, seconds(180)));
    EXPECT_EQ(g.unread, std::vector<std::string>{"it did not end within 30 s (20 bytes came)"});
    EXPECT_TRUE(stuck.closed_by_instance(seconds(60)));
}

TEST(SingleInstanceHandOver, WhatIsWorkedOutOfALaunchIsOffTheMainThreadAndReordersNothing) {
    // The first launch's work (a long link's parse, say) lasts until the
    // second launch's work is done.
    const auto main_thread = std::this_thread::get_id();
    std::mutex mu;
    std::condition_variable changed;
    bool first_begun = false, second_done = false, on_main_thread = false;
    Guard g(0, [&](const std::vector<std::string>& args) {
        std::unique_lock<std::mutex> lock(mu);
        on_main_thread = on_main_thread || std::this_thread::get_id() == main_thread;
        if (args.back() == "velnor://throw") throw std::runtime_error("no memory left");
        if (args.back() == "velnor://first") {
            first_begun = true;
            changed.notify_all();
            changed.wait_for(lock, seconds(120), [&] { return second_done; });
        } else {
            second_done = true;
            changed.notify_all();
        }
    });
    ASSERT_TRUE(g.core);
    Peer first(g.socket_path());
    ASSERT_TRUE(first.send(hand_over({"kelo", "velnor://first"})));
    ::shutdown(first.fd, SHUT_WR);
    {
        std::unique_lock<std::mutex> lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, seconds(120), [&] { return first_begun; }))
            << "the first launch's work did not begin";
    }
    Peer second(g.socket_path());
    ASSERT_TRUE(second.send(hand_over({"kelo", "velnor://second"})));
    EXPECT_TRUE(second.finish()) << "the second launch was not taken";
    EXPECT_TRUE(first.closed_by_instance(seconds(120))) << "the first launch was not taken";
    ASSERT_TRUE(g.wait([&] { return g.launches.size() == 2; }));
    EXPECT_EQ(g.launches, (std::vector<std::vector<std::string>>{{"kelo", "velnor://first"}, {"kelo", "velnor://second"}}));
    // Work that fails leaves the launch unread, with the reason.
    Peer failing(g.socket_path());
    ASSERT_TRUE(failing.send(hand_over({"kelo", "velnor://throw"})));
    EXPECT_TRUE(failing.finish());
    ASSERT_TRUE(g.wait([&] { return !g.unread.empty(); }));
    EXPECT_EQ(g.unread, std::vector<std::string>{"they could not be worked out: no memory left"});
    EXPECT_EQ(g.launches.size(), 2u);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(on_main_thread);
}

TEST(SingleInstanceHandOver, AnotherUsersConnectionIsRefusedAndLogged) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    log::ScopedCapture cap;
    Guard g;
    ASSERT_TRUE(g.core);
    // Let the other user reach the socket at all (the guard's own folder and
    // socket are closed to others).
    ASSERT_EQ(::chmod(g.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(g.folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(g.socket_path().c_str(), 0777), 0);
    const std::string text = hand_over({"kelo_agent_desktop", "velnor://theirs"});
    const std::string path = g.socket_path();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        Peer peer(path);
        if (peer.fd < 0) ::_exit(3);
        // The instance may refuse this user before the text is all sent (it
        // closes the connection unread), so a failed send is no fault here.
        (void)peer.send(text, seconds(60));
        ::_exit(peer.finish(seconds(60)) ? 0 : 5);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string refused = fmt::format(
        "[single-instance] a connection of user 65534 (process {}) to the instance socket was refused", child);
    EXPECT_TRUE(cap.contains(log::Level::Warn, refused));
    // A launch of this user's after it is the only one taken.
    Peer own(g.socket_path());
    ASSERT_TRUE(own.send(hand_over({"kelo_agent_desktop", "velnor://own"})));
    EXPECT_TRUE(own.finish());
    ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); }));
    EXPECT_EQ(g.launches, (std::vector<std::vector<std::string>>{{"kelo_agent_desktop", "velnor://own"}}));
    EXPECT_TRUE(g.unread.empty());
}

// ---- the socket's address ----

namespace {

// What comes from `fd` until the other end closes it, or until the deadline.
std::string read_until_closed(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string got;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// How a child process ended: its exit status (-1 when it did not end within
// the limit; it is killed then) and what it wrote on standard error.
struct Ended {
    int status = -1;
    std::string err;
};

// Whether a thread of this process has the name `name`.
bool has_thread_named(const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Whether a thread of this process other than the caller runs (is not
// asleep in a wait of the kernel's).
bool another_thread_runs() {
    const std::string self = std::to_string(::gettid());
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == self) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') return true;
    }
    return false;
}

// Runs `body` in a child process, which ends in it; `meanwhile`, when
// given, runs here once the child is made, before its end is waited for. The
// child has only the thread that forked it: it is made once the hand-overs
// read before have ended their threads and every other thread (an accept
// thread just started, say) is asleep, so that none holds a lock of the
// memory allocator (or any other) which the child would then wait for for
// good.
Ended in_child(const std::function<void()>& body, seconds limit = seconds(60),
               const std::function<void()>& meanwhile = nullptr) {
    const auto quiet_by = std::chrono::steady_clock::now() + seconds(60);
    while ((has_thread_named(host::plugins::kHandOverThreadName) || another_thread_runs()) &&
           std::chrono::steady_clock::now() < quiet_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(has_thread_named(host::plugins::kHandOverThreadName)) << "a hand-over's thread never ended";
    EXPECT_FALSE(another_thread_runs()) << "another thread of this process never went to sleep";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::dup2(out[1], STDERR_FILENO);
        body();
        ::_exit(127);
    }
    ::close(out[1]);
    Ended ended;
    if (child < 0) {
        ::close(out[0]);
        return ended;
    }
    if (meanwhile) meanwhile();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ended.err = read_until_closed(out[0], deadline);  // the child closes it when it ends
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ended;
        }
        ::poll(nullptr, 0, 10);
    }
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended;
}

// A second launch of the guard on `folder` in a child process: it hands its
// arguments over and ends in the guard, with 0; where its start fails, it
// writes the failure on standard error and ends with 4. It waits `bound` for
// the instance to take its arguments.
Ended second_launch(const std::string& folder, const std::vector<std::string>& args, seconds limit = seconds(60),
                    std::chrono::milliseconds bound = host::plugins::kHandOverTime) {
    return in_child(
        [&] {
            auto built = build_guard([folder](std::string*) { return Result<std::string>(folder); }, args, bound);
            if (built) ::_exit(3);  // it started as a first instance
            std::fprintf(stderr, "%s\n", built.error().c_str());
            ::_exit(4);
        },
        limit);
}

}  // namespace

// ---- what is at the program's names ----

// What is at the lock's or the socket's name and is no file of the
// program's (a user's FIFO or link, a folder, a socket; at the socket's name,
// which the lock's holder alone uses, a user's file too) is never followed,
// opened or waited on, and stops no start: it is replaced, and the log says
// so, and a second launch reaches the instance; where it cannot be (a folder
// with files in it), the program runs without the guard and the log says
// why, and so does a second launch, as a first instance of its own.
TEST(SingleInstanceNames, WhatIsNoRegularFileAtTheProgramsNamesIsReplacedElseTheGuardStandsAside) {
    kelo::testing::TempDir user;
    const std::string notes = user.path() + "/notes.txt", missing = user.path() + "/missing";
    const std::string lock = "/" + kIdentifier + ".lock", sock = "/" + kIdentifier + ".sock";
    const auto full_folder = [](const std::string& p) {
        ::mkdir(p.c_str(), 0700);
        std::ofstream(p + "/kept") << "kept";
    };
    struct Case {
        const char* name;
        std::string at;                                  // the name: lock or sock
        std::function<void(const std::string&)> make;    // makes it at the path
        bool guarded;
        std::string warning;                             // with {} for the name's path
    };
    const Case cases[] = {
        {"a FIFO at the lock", lock, [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, true,
         "[single-instance] {} was a FIFO, not the program's lock file: a new lock file is in its place"},
        {"a link to a user's file at the lock", lock,
         [&](const std::string& p) { (void)::symlink(notes.c_str(), p.c_str()); }, true,
         "[single-instance] {} was a symbolic link, not the program's lock file: a new lock file is in its place"},
        {"a link to a missing file at the lock", lock,
         [&](const std::string& p) { (void)::symlink(missing.c_str(), p.c_str()); }, true,
         "[single-instance] {} was a symbolic link, not the program's lock file: a new lock file is in its place"},
        {"an empty folder at the lock", lock, [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true,
         "[single-instance] {} was a folder, not the program's lock file: a new lock file is in its place"},
        {"a socket at the lock", lock,
         [](const std::string& p) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             ::close(fd);
         },
         true, "[single-instance] {} was a socket, not the program's lock file: a new lock file is in its place"},
        {"a folder with a file in it at the lock", lock, full_folder, false,
         "[single-instance] running without the single-instance guard: {} is a folder, not the program's lock "
         "file, and cannot be removed: Directory not empty (os error 39)"},
        {"an empty folder at the socket", sock, [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, true,
         "[single-instance] {} was a folder, not the program's socket: the instance socket is in its place"},
        {"a user's file at the socket", sock, [](const std::string& p) { std::ofstream(p) << "a user's file"; }, true,
         "[single-instance] {} was a regular file, not the program's socket: the instance socket is in its place"},
        {"a folder with a file in it at the socket", sock, full_folder, false,
         "[single-instance] running without the single-instance guard: {} cannot be removed for the instance "
         "socket: Directory not empty (os error 39)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream(notes) << "the user's own notes\n";
        }
        ASSERT_EQ(::chmod(notes.c_str(), 0640), 0);
        std::string path;
        Guard g(0, nullptr, [&](const std::string& folder) {
            path = folder + c.at;
            c.make(path);
        });
        if (!g.core) {
            ADD_FAILURE() << "the guard did not start";
            continue;
        }
        log::ScopedCapture cap;
        g.core->deliver_run_event(kReady);
        const std::string warning = c.warning.empty() ? "" : fmt::format(fmt::runtime(c.warning), path);
        std::vector<std::string> warned;
        for (const auto& r : cap.records())
            if (r.level == log::Level::Warn) warned.push_back(r.message);
        EXPECT_EQ(warned, warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning});
        // What a link led to is neither written nor taken, nor made.
        std::ifstream in(notes);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own notes\n");
        EXPECT_EQ(mode_of(notes), 0640);
        EXPECT_FALSE(fs::exists(missing));
        struct stat st {};
        const std::vector<std::string> args{"kelo_agent_desktop", "velnor://open?after"};
        const Ended launch = second_launch(g.folder, args);
        if (c.guarded) {
            ASSERT_EQ(::lstat(g.lock_path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600);
            ASSERT_EQ(::lstat(g.socket_path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(launch.status, 0) << "the second launch did not end with 0 in the guard: " << launch.err;
            ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); })) << "no hand-over reached the running instance";
            EXPECT_EQ(g.launches, std::vector<std::vector<std::string>>{args});
        } else {
            // Left as it was, and no lock is held: the launch runs on its own.
            EXPECT_EQ(fs::exists(path + "/kept"), true);
            EXPECT_EQ(launch.status, 3) << "the second launch did not start as an instance of its own: "
                                        << launch.err;
        }
    }
}

// Two launches find a FIFO at the lock's name at once. The one that
// replaces it first is the instance; the other, which had looked before,
// leaves the new lock file alone (an instance holds it), and hands over to
// that instance.
TEST(SingleInstanceNames, ALaunchThatLookedBeforeAnotherReplacedTheLockHandsOverToIt) {
    kelo::testing::TempDir dir;
    const std::string folder = dir.path();
    const std::string lock = folder + "/" + kIdentifier + ".lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    int looked[2], go[2];
    ASSERT_EQ(::pipe2(looked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const auto in_folder = [folder](std::string*) { return Result<std::string>(folder); };
    Result<std::shared_ptr<host::ShellCore>> first = err("not built");
    const Ended late = in_child(
        [&] {
            // This launch has seen the FIFO; it waits until the other is the instance.
            host::plugins::ScopedLockReplaceHook hook([&] {
                (void)::write(looked[1], "L", 1);
                pollfd p{go[0], POLLIN, 0};
                (void)::poll(&p, 1, 60000);
            });
            auto built = build_guard(in_folder, {"kelo_agent_desktop", "velnor://open?late"});
            if (built) ::_exit(3);  // it started as a first instance
            std::fprintf(stderr, "%s\n", built.error().c_str());
            ::_exit(4);
        },
        seconds(60),
        [&] {
            pollfd p{looked[0], POLLIN, 0};
            char c;
            if (::poll(&p, 1, 60000) != 1 || ::read(looked[0], &c, 1) != 1) {
                ADD_FAILURE() << "the late launch did not come to the FIFO";
                return;
            }
            first = build_guard(in_folder);
            (void)::write(go[1], "G", 1);
        });
    for (int fd : {looked[0], looked[1], go[0], go[1]}) ::close(fd);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(late.status, 0) << "the late launch did not hand over: " << late.err;
    // The first one's lock is still at the name, and held.
    const int other = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    ASSERT_GE(other, 0) << std::strerror(errno);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the lock at the name is held by no instance";
    ::close(other);
}

namespace {

// An instance at `folder` that holds the lock and listens with `backlog`,
// but takes no hand-over until it is told to serve: then, on a thread of its
// own, it accepts each connection and either holds it open for good (as an
// instance that is stopped or stuck would) or reads it to its end, keeps
// what came and closes it (as an instance does).
class StandIn {
public:
    StandIn(const std::string& folder, int backlog) {
        lock_ = ::open((folder + "/" + kIdentifier + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        const std::string path = folder + "/" + kIdentifier + ".sock";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(listen_, backlog), 0) << std::strerror(errno);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    }
    ~StandIn() {
        if (thread_.joinable()) {
            (void)::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (int fd : held_) ::close(fd);
        for (int fd : {lock_, listen_, stop_[0], stop_[1]}) ::close(fd);
    }
    // From now on `pending` connections waiting in the queue are taken; this
    // returns once they are, with the thread waiting for the next, so that
    // a launch's child process is made while the thread holds no lock.
    bool serve(bool hold, std::size_t pending = 0) {
        hold_ = hold;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mu_);
        return idle_changed_.wait_for(lock, seconds(60), [&] { return waiting_ && accepted_ >= pending; });
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mu_);
        return taken_;
    }

private:
    void set_waiting(bool waiting) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            waiting_ = waiting;
        }
        idle_changed_.notify_all();
    }
    void run() {
        for (;;) {
            // Waiting only when nothing is in the queue.
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, 0) == 0) {
                set_waiting(true);
                const int ready = ::poll(p, 2, -1);
                set_waiting(false);
                if (ready < 0 && errno != EINTR) return;
            }
            if (p[1].revents != 0) return;
            if (p[0].revents == 0) continue;
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (hold_) {
                held_.push_back(c);
            } else {
                std::string got = read_until_closed(c, std::chrono::steady_clock::now() + seconds(60));
                ::close(c);
                std::lock_guard<std::mutex> lock(mu_);
                taken_.push_back(std::move(got));
            }
            std::lock_guard<std::mutex> lock(mu_);
            ++accepted_;
        }
    }
    int lock_ = -1, listen_ = -1, stop_[2] = {-1, -1};
    std::atomic<bool> hold_{false};
    std::thread thread_;
    std::vector<int> held_;  // the thread's alone until it has ended
    std::mutex mu_;
    std::condition_variable idle_changed_;
    bool waiting_ = false;
    std::size_t accepted_ = 0;
    std::vector<std::string> taken_;
};

}  // namespace

// A second launch to an instance that does not take its hand-over (one
// that accepts and never closes, as a stopped instance does; one whose queue
// is full) gives up at its bound and fails its start with the reason, as the
// other launches that cannot hand over do. Once the instance takes
// hand-overs again, a later launch reaches it.
TEST(SingleInstanceSocket, ALaunchTheInstanceDoesNotTakeInTimeSaysSoAndFails) {
    const auto bound = std::chrono::milliseconds(1000);
    for (const bool queue_full : {false, true}) {
        SCOPED_TRACE(queue_full ? "an instance that never accepts, its queue full" : "an instance that accepts and "
                                                                                      "never closes");
        kelo::testing::TempDir dir;
        const std::string folder = dir.path();
        const std::string sock = folder + "/" + kIdentifier + ".sock";
        StandIn instance(folder, queue_full ? 0 : 8);
        std::unique_ptr<Peer> filler;
        if (queue_full) {
            filler = std::make_unique<Peer>(sock);  // takes the queue's one place
            ASSERT_GE(filler->fd, 0) << std::strerror(errno);
            Peer more(sock);
            ASSERT_LT(more.fd, 0) << "the queue is not full";
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
        } else {
            ASSERT_TRUE(instance.serve(/*hold=*/true)) << "the instance does not listen";
        }
        const std::vector<std::string> args{"kelo_agent_desktop", "velnor://open?stopped"};
        const Ended stuck = second_launch(folder, args, seconds(60), bound);
        EXPECT_EQ(stuck.status, 4) << "the launch did not fail its start: " << stuck.err;
        EXPECT_EQ(stuck.err, "failed to initialize plugin `single-instance`: this launch's arguments were not handed "
                             "over to the running instance: the instance at " +
                                 sock + " did not take them within 1 s\n");

        // The instance takes hand-overs again (the filler's connection
        // first, ended).
        filler.reset();
        ASSERT_TRUE(instance.serve(/*hold=*/false, queue_full ? 1 : 0)) << "the instance took no connection";
        const std::vector<std::string> later_args{"kelo_agent_desktop", "velnor://open?later"};
        const Ended later = second_launch(folder, later_args);
        EXPECT_EQ(later.status, 0) << "the later launch did not hand over: " << later.err;
        const auto taken = instance.taken();
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(Value::parse(taken.back())["args"], Value(later_args));
    }
}

// From 82 bytes of runtime folder, its path and the socket's name
// ("/ai.velnor.kelo-agent.sock") no longer fit a socket address: the socket
// is bound and reached through a descriptor of the folder, by the running
// instance and by a second launch alike, and it lies in that folder.
TEST(SingleInstanceSocket, ARuntimeFolderOfAnyLengthTakesTheSecondLaunch) {
    for (const std::size_t bytes : {81u, 82u, 200u}) {
        SCOPED_TRACE(fmt::format("a runtime folder of {} bytes", bytes));
        Guard g(bytes);
        ASSERT_EQ(g.folder.size(), bytes) << "the temporary folder's path is too long for this case";
        ASSERT_TRUE(g.core);
        EXPECT_EQ(g.socket_path().size(), bytes + 26);
        struct stat st {};
        ASSERT_EQ(::lstat(g.socket_path().c_str(), &st), 0) << std::strerror(errno);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        const std::vector<std::string> args{"kelo_agent_desktop", fmt::format("velnor://length/{}", bytes)};
        const Ended launch = second_launch(g.folder, args);
        EXPECT_EQ(launch.status, 0) << "the second launch did not end with 0 in the guard: " << launch.err;
        ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); })) << "no hand-over reached the running instance";
        EXPECT_EQ(g.launches, std::vector<std::vector<std::string>>{args});
    }
}

// A launch that finds the instance's lock held but cannot reach its socket
// (a cleaner of old files took it away) fails its start and says why: the
// program's fatal start ends it with 101 after the text. Before the socket
// went, the same launch hands over and ends with 0.
TEST(SingleInstanceSocket, ALaunchThatCannotReachTheInstanceSaysSoAndFails) {
    Guard g;
    ASSERT_TRUE(g.core);
    const std::string home = g.dir.path() + "/home";
    auto program = [&](const std::string& link) {
        return in_child([&] {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", g.folder.c_str(), 1);
            app::run(std::make_unique<host::HeadlessBackend>(), {"kelo_agent_desktop", link});
        });
    };
    const Ended before = program("velnor://open?before");
    EXPECT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(before.err, "");
    ASSERT_TRUE(g.wait([&] { return !g.launches.empty(); }));
    EXPECT_EQ(g.launches, (std::vector<std::vector<std::string>>{{"kelo_agent_desktop", "velnor://open?before"}}));

    ASSERT_EQ(::unlink(g.socket_path().c_str()), 0);
    const Ended after = program("velnor://open?after");
    EXPECT_EQ(after.status, 101);
    EXPECT_EQ(after.err,
              "error while building the application: failed to initialize plugin `single-instance`: this launch's "
              "arguments were not handed over to the running instance: no connection to " +
                  g.socket_path() + " within 2 s: No such file or directory (os error 2)\n");
}

// A listener of another user at the instance socket's name (as in a runtime
// folder others may write) is sent nothing: the launch fails its start and
// names the listener.
TEST(SingleInstanceSocket, ALaunchSendsNothingToAListenerOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    kelo::testing::TempDir dir;
    const std::string folder = dir.path() + "/run";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string path = folder + "/" + kIdentifier + ".sock";
    ASSERT_LT(path.size(), sizeof(sockaddr_un::sun_path));
    // This user's instance holds the lock.
    const int lock = ::open((folder + "/" + kIdentifier + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // The other user's listener tells when it listens, then how many bytes
    // its one connection brought.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t listener = ::fork();
    if (listener == 0) {
        ::close(report[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0)
            ::_exit(3);
        if (::write(report[1], "L", 1) != 1) ::_exit(4);
        const auto deadline = std::chrono::steady_clock::now() + seconds(60);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) ::_exit(5);
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) ::_exit(6);
        const std::string got = read_until_closed(c, deadline);
        const std::string told = std::to_string(got.size());
        ::_exit(::write(report[1], told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 7);
    }
    ASSERT_GT(listener, 0);
    ::close(report[1]);
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    char listening = 0;
    pollfd p{report[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the other user's listener did not begin";
    ASSERT_EQ(::read(report[0], &listening, 1), 1) << "the other user's listener did not begin";

    const Ended launch = second_launch(folder, {"kelo_agent_desktop", "velnor://open?token=secret"});
    EXPECT_EQ(launch.status, 4);
    EXPECT_EQ(launch.err, fmt::format("failed to initialize plugin `single-instance`: this launch's arguments were "
                                      "not handed over to the running instance: the listener at {} is of user 65534 "
                                      "(process {}), not of user 0\n",
                                      path, listener));
    EXPECT_EQ(read_until_closed(report[0], deadline), "0") << "bytes reached the other user's listener";
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(listener, &status, 0), listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(lock);
}

// Where even the descriptor's way is too long (an identifier of 100 bytes),
// the refusal names the length, and nothing is made in the folder.
TEST(SingleInstanceSocket, ASocketNameNoAddressHoldsIsRefusedWithItsLength) {
    kelo::testing::TempDir dir;
    const std::string folder = dir.path();
    auto ctx = context::create_app_context(context::embedded_assets());
    ctx.identifier = std::string(100, 'k');
    host::AppBuilder builder;
    builder.plugin(host::plugins::single_instance(
        [](const host::ShellHandle&, std::vector<std::string>, std::string) {
            return std::function<void(const host::ShellHandle&)>();
        },
        [](const host::ShellHandle&, const std::string&) {}, [folder](std::string*) { return Result<std::string>(folder); }));
    auto built = builder.build(std::move(ctx), std::make_unique<host::HeadlessBackend>(), {"kelo_agent_desktop"});
    ASSERT_FALSE(built);
    const std::string name = "/" + std::string(100, 'k') + ".sock";
    const std::string start =
        "failed to initialize plugin `single-instance`: cannot create the instance socket: /proc/self/fd/";
    const std::string& text = built.error();
    ASSERT_EQ(text.rfind(start, 0), 0u) << text;
    const std::size_t digits = text.find(name) - start.size();
    ASSERT_GT(digits, 0u) << text;
    EXPECT_EQ(text.substr(start.size() + digits),
              fmt::format("{} is {} bytes, longer than a socket address holds (107 bytes)", name,
                          std::string("/proc/self/fd/").size() + digits + name.size()))
        << text;
    EXPECT_TRUE(fs::is_empty(folder));
}
