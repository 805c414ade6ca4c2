// A second launch handed over the instance socket to a running program on
// the headless host, as a second process hands it over, and what it costs
// the running program: the hand-over's own side (from the connection to the
// instance closing it: the read, the decode and whatever is worked out
// there) and the main thread's (the tasks it then runs for the launch: the
// page's event, the log line, the window brought forward). The window stops
// answering while the main thread is busy; the hand-over's side only holds
// up the launch that made it.
//
//   bench_deep_link [rounds=1] [input ...]
//
// Inputs (all by default): http-1, http-2, http-6 ("http://é.é.é…" of that
// many MiB: a special URL's domain of non-ASCII labels), velnor-2 and
// velnor-60 (a link of the program's own scheme of 2 MiB, and of 60 MiB, near
// the most a hand-over may hold; its host the same labels), plain-2 (a 2 MiB
// argument that is no URL, the control).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/headless/headless.h"
#include "lib/lib.h"
#include "support/log.h"

namespace {

using namespace kelo;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Input {
    std::string name;
    std::string argument;
};

// "<prefix>é.é.é…" of `mib` MiB.
std::string labels(const std::string& prefix, std::size_t mib) {
    std::string s = prefix;
    const std::size_t size = mib << 20;
    s.reserve(size + 3);
    while (s.size() + 3 <= size) s += "\xC3\xA9.";
    s += "\xC3\xA9";
    return s;
}

std::vector<Input> all_inputs() {
    return {{"http-1", labels("http://", 1)},
            {"http-2", labels("http://", 2)},
            {"http-6", labels("http://", 6)},
            {"velnor-2", labels("velnor://", 2)},
            {"velnor-60", labels("velnor://", 60)},
            {"plain-2", std::string(std::size_t{2} << 20, 'x')}};
}

// Sends the hand-over and waits for the instance to close the connection.
bool hand_over(const std::string& socket_path, const std::string& text) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return false;
    }
    std::string_view left = text;
    while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0) {
            std::perror("send");
            ::close(fd);
            return false;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::vector<Input> inputs;
    for (auto& in : all_inputs()) {
        bool wanted = argc <= 2;
        for (int i = 2; i < argc; ++i) wanted = wanted || in.name == argv[i];
        if (wanted) inputs.push_back(std::move(in));
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no such input; they are http-1 http-2 http-6 velnor-2 velnor-60 plain-2\n");
        return 2;
    }

    // A scratch home and runtime folder, so that nothing reaches the user's.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-bench-XXXXXX").string();
    const std::string home = ::mkdtemp(tmpl.data());
    const std::string run = home + "/run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

    auto backend = std::make_unique<host::HeadlessBackend>();
    auto* headless = backend.get();
    auto core = app::assemble(std::move(backend), {"kelo_agent_desktop"}, app::StartOptions{true, true});
    core->run_listener = app::on_run_event;
    if (auto st = core->on_ready(); !st) {
        std::fprintf(stderr, "the program did not start: %s\n", st.error().c_str());
        return 1;
    }
    headless->run_until_idle();
    const std::string socket_path = run + "/" + core->context().identifier + ".sock";

    std::printf("a second launch's argument handed over to the running program, %d round(s)\n"
                "(the hand-over's side, until the instance closed the connection, and the main thread's)\n",
                rounds);
    for (const auto& in : inputs) {
        const std::string text =
            Value{{"args", std::vector<std::string>{"kelo_agent_desktop", in.argument}}, {"cwd", "/"}}.dump(
                -1, ' ', false, Value::error_handler_t::replace);
        std::vector<double> sides, mains;
        for (int r = 0; r < rounds; ++r) {
            headless->clear_events();
            const auto t0 = Clock::now();
            if (!hand_over(socket_path, text)) return 1;
            sides.push_back(seconds_since(t0));
            // Everything the launch posted is in the queue once the
            // connection is closed.
            const auto t1 = Clock::now();
            headless->run_until_idle();
            mains.push_back(seconds_since(t1));
        }
        std::size_t links = 0;
        for (const auto& e : headless->events()) links += e.event == "deep-link://new-url";
        std::sort(sides.begin(), sides.end());
        std::sort(mains.begin(), mains.end());
        std::printf("%-9s %5.2f MiB   hand-over %9.1f ms   main thread %9.1f ms   (medians; %zu link(s) to the page)\n",
                    in.name.c_str(), static_cast<double>(in.argument.size()) / (1 << 20), 1000 * sides[sides.size() / 2],
                    1000 * mains[mains.size() / 2], links);
    }
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::_Exit(0);
}
