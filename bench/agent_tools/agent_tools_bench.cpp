// Side by side, in one run, end to end through the dispatcher on the headless
// host (the answer's JSON included):
//   agent_glob over a tree of 200,000 files   against  find -maxdepth 10 -name
//                                              and      fdfind -uu -j1 -d 10 -g
//   agent_list_dir of a 100,000-entry folder  against  ls -f
//
// kelo-agent-tools-bench DIR [RUNS]   (DIR is made and filled on first use)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/agent_tools/headless_app.h"
#include "bench/timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using kelo::bench::median_ms;

// Runs a peer tool with its output going to /dev/null; true when it exits 0.
bool run_peer(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// 20 x 20 x 10 folders of 50 files each: 200,000 files, 4,420 folders, five
// levels deep; 60 of the files are named needle-*.log.
void make_tree(const std::string& root) {
    if (fs::exists(root + "/.complete")) return;
    fs::remove_all(root);
    int needles = 0;
    for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 20; ++b)
            for (int c = 0; c < 10; ++c) {
                const std::string d = fmt::format("{}/area{:02}/Topic_{:02}/part-{}", root, a, b, c);
                fs::create_directories(d);
                for (int f = 0; f < 50; ++f) {
                    const bool needle = (a * 2000 + b * 100 + c * 10 + f) % 3333 == 7;
                    touch(needle ? fmt::format("{}/needle-{}.log", d, needles++)
                                 : fmt::format("{}/file_{:02}.{}", d, f, f % 3 == 0 ? "txt" : "dat"));
                }
            }
    touch(root + "/.complete");
}

// 100,000 entries: mixed-case names, some with non-ASCII letters, some folders.
void make_wide(const std::string& root) {
    if (fs::exists(root + "/.complete")) return;
    fs::remove_all(root);
    fs::create_directories(root);
    const char* stems[] = {"Report", "notes", "\xc3\x89t\xc3\xa9", "data", "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
                           "IMG", "zeta", "_build"};
    for (int i = 0; i < 100000; ++i) {
        const std::string name = fmt::format("{}/{}-{:05}{}", root, stems[i % 8], (i * 7919) % 100000,
                                             i % 5 == 0 ? ".txt" : "");
        if (i % 50 == 0)
            fs::create_directory(name);
        else
            touch(name);
    }
    touch(root + "/.complete");
}

// The call's answer serialised as the web view receives it, or empty on rejection.
std::string answer(kelo::bench::HeadlessApp& app, const std::string& name, kelo::Value args) {
    auto out = app.call(name, std::move(args));
    return out->ok ? out->value.dump() : std::string();
}

void report(const char* what, double ours, const char* peer, double theirs, double target) {
    const double ratio = ours / theirs;
    fmt::print("{:<40} kelo {:8.1f} ms   {:<28} {:8.1f} ms   ratio {:.2f} (target <= {:.1f}) {}\n", what, ours, peer,
               theirs, ratio, target, ratio <= target ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: kelo-agent-tools-bench DIR [RUNS]\n");
        return 64;
    }
    const std::string dir = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string tree = dir + "/tree", wide = dir + "/wide";
    make_tree(tree);
    make_wide(wide);
    kelo::bench::HeadlessApp app;

    const double glob_ours = median_ms(
        runs, [&] { return answer(app, "agent_glob", {{"pattern", "needle*.log"}, {"path", tree}}).size() > 2; });
    const double glob_find =
        median_ms(runs, [&] { return run_peer({"find", tree, "-maxdepth", "10", "-name", "needle*.log"}); });
    report("agent_glob, 200,000 files", glob_ours, "find -maxdepth 10 -name", glob_find, 1.0);
    const double glob_fd = median_ms(
        runs, [&] { return run_peer({"fdfind", "-uu", "-j1", "-d", "10", "-g", "needle*.log", tree}); });
    report("agent_glob, 200,000 files", glob_ours, "fdfind -uu -j1 -d 10 -g", glob_fd, 1.0);

    const double list_ours = median_ms(runs, [&] { return answer(app, "agent_list_dir", {{"path", wide}}).size() > 100000; });
    const double list_ls = median_ms(runs, [&] { return run_peer({"ls", "-f", wide}); });
    report("agent_list_dir, 100,000 entries", list_ours, "ls -f", list_ls, 3.0);
    return 0;
}
