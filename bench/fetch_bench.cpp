// A large download through the fetch bridge against `curl -o /dev/null`, side
// by side from one loopback server. Each side runs as a child process (the
// bridge in bench_fetch_client, next to this program), so wall time and peak
// memory (maximum resident set) are measured alike. Each side also reports
// the download alone (request to last byte, without the program's start), as
// its first line of output: "<bytes> <seconds>".
//
//   bench_fetch [megabytes=200] [rounds=3]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; it hands our environment on to the children.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double wall = 0;
    // Linux gives ru_maxrss in KiB, hence the divisions by 1024 where it is printed as MiB.
    long max_rss_kb = 0;
    double download = 0;  // as the child reported it
    unsigned long long bytes = 0;  // the body's bytes, as the child counted them
};

// Runs one program to its end, with its standard output read through a pipe. The arguments are
// taken by value because argv needs writable pointers into strings that outlive the spawn. Any
// failure ends the whole benchmark.
Run run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: the pipe must become its standard output before
    // both original ends are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    // The name "curl" is looked up in PATH, while a name with a slash in it is used as it stands.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // While our copy of the write end is open, the read loop below would never see the end of the
    // output.
    close(out[1]);
    std::string said;
    char buf[256];
    for (ssize_t got; (got = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    rusage ru{};
    // wait4 gives the usage of this child alone; getrusage with RUSAGE_CHILDREN would give the
    // largest peak among the children waited for so far.
    wait4(pid, &status, 0, &ru);
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.max_rss_kb = ru.ru_maxrss;
    // Output that does not parse leaves download at 0, which the ratios below print as 0.00.
    if (std::sscanf(said.c_str(), "%llu %lf", &r.bytes, &r.download) != 2) r.download = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::size_t total = megabytes << 20;

    // Static, so the content provider can use it without a capture, and memory stays at 1 MiB
    // whatever the download's size.
    static const std::string block(1 << 20, 'k');
    httplib::Server server;
    server.Get("/big", [total](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Each call sends at most the rest of the block: at offset
                                     // 1572864, at is 524288 and up to 524288 bytes go out. The
                                     // server calls again with the next offset until total is
                                     // reached.
                                     const std::size_t at = offset % block.size();
                                     return sink.write(block.data() + at, std::min(length, block.size() - at));
                                 });
    });
    // Binding before the thread starts makes the port known here, and letting the system pick it
    // avoids a clash.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink adds no terminating zero, so one byte was held back for it; a failed call gives an
    // empty string.
    self[n > 0 ? n : 0] = 0;
    std::string client(self);
    // Keeps the folder with its slash. Without any slash, npos + 1 wraps to 0 and the bare name is
    // left.
    client = client.substr(0, client.rfind('/') + 1) + "bench_fetch_client";

    std::printf("download of %zu MiB from 127.0.0.1, %d rounds\n"
                "(wall s of the whole program / of the download alone, peak RSS MiB)\n",
                megabytes, rounds);
    std::vector<Run> curls, bridges;
    for (int i = 0; i < rounds; ++i) {
        // The body goes to /dev/null, so only the "<bytes> <seconds>" line from -w reaches the
        // pipe. Running both sides in each round spreads the machine's slow spells over both.
        Run curl = run_child({"curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}\n", url});
        Run bridge = run_child({client, url});
        // A short download would look like a fast one. Without -f, curl also exits with 0 on an
        // HTTP error, which the byte count shows up.
        for (const auto& [side, run] : {std::pair<const char*, const Run&>{"curl", curl}, {"the bridge", bridge}})
            if (run.bytes != total) {
                std::fprintf(stderr, "%s read %llu bytes of %zu\n", side, run.bytes, total);
                std::exit(1);
            }
        curls.push_back(curl);
        bridges.push_back(bridge);
        std::printf("round %d  curl %.3f / %.3f s %5.1f MiB   bridge %.3f / %.3f s %5.1f MiB   ratio %.2fx / %.2fx"
                    "  +%.1f MiB\n",
                    i + 1, curl.wall, curl.download, curl.max_rss_kb / 1024.0, bridge.wall, bridge.download,
                    bridge.max_rss_kb / 1024.0, bridge.wall / curl.wall,
                    curl.download > 0 ? bridge.download / curl.download : 0.0,
                    (bridge.max_rss_kb - curl.max_rss_kb) / 1024.0);
    }
    // Medians, since a shared machine's rounds swing widely.
    auto median = [](std::vector<Run> runs, auto field) {
        // Sorts its own copy, by whichever member field points to, so each median may come from a
        // different round. An even count takes the mean of the middle two.
        std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return a.*field < b.*field; });
        const std::size_t n = runs.size();
        return n % 2 ? double(runs[n / 2].*field) : (double(runs[n / 2 - 1].*field) + double(runs[n / 2].*field)) / 2;
    };
    // With no rounds the vectors are empty, and the median would index before their start.
    if (rounds > 0) {
        const double cw = median(curls, &Run::wall), bw = median(bridges, &Run::wall);
        const double cd = median(curls, &Run::download), bd = median(bridges, &Run::download);
        const double cm = median(curls, &Run::max_rss_kb) / 1024, bm = median(bridges, &Run::max_rss_kb) / 1024;
        std::printf("median   curl %.3f / %.3f s %5.1f MiB   bridge %.3f / %.3f s %5.1f MiB   ratio %.2fx / %.2fx"
                    "  +%.1f MiB\n",
                    cw, cd, cm, bw, bd, bm, bw / cw, cd > 0 ? bd / cd : 0.0, bm - cm);
    }
    // stop makes listen_after_bind return, so the join can finish; destroying a thread that is
    // still joinable would terminate the program.
    server.stop();
    serving.join();
    return 0;
}
