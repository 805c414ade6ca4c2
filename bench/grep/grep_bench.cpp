// The content search beside GNU grep and ripgrep on one tree, in one run.
//
//   bench_grep TREE
//
// TREE is a scratch copy of /usr/include and /usr/share/doc (bench/grep/run.sh
// makes it). For each pattern it times, best of three, with a warm page cache:
// the search's whole walk with no bound on the result lines (the same work
// the peers do), agent_grep end to end through the dispatcher (its answer
// stops at 100 lines), `grep -rn` and `rg -j1 -uuu -n --no-heading`, all in
// the C.UTF-8 locale, and prints the times and matching line counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "agent_tools/grep/grep_files.h"
#include "bench/agent_tools/headless_app.h"
#include "bench/timing.h"

namespace {

using kelo::bench::best_of_three;
using kelo::bench::count_lines;
using kelo::bench::Timed;

std::size_t run_tool(const std::string& command) {
    std::FILE* pipe = ::popen((command + " | wc -l").c_str(), "r");
    if (!pipe) return 0;
    unsigned long n = 0;
    if (std::fscanf(pipe, "%lu", &n) != 1) n = 0;
    ::pclose(pipe);
    return n;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_grep TREE\n");
        return 2;
    }
    const std::string tree = argv[1];
    ::setenv("LC_ALL", "C.UTF-8", 1);
    kelo::bench::HeadlessApp app;

    struct Pattern {
        const char* label;
        std::string ours;       // the search's syntax
        std::string grep_args;  // GNU grep's spelling
        std::string rg_args;
        bool fold;
    };
    const Pattern patterns[] = {
        {"rare literal", "PTHREAD_MUTEX_ROBUST_NP", "-rn -e PTHREAD_MUTEX_ROBUST_NP", "-e PTHREAD_MUTEX_ROBUST_NP", false},
        {"\\w+_init\\(", "\\w+_init\\(", "-rnE -e '\\w+_init\\('", "-e '\\w+_init\\('", false},
        {"-i literal", "copyright notice", "-rni -e 'copyright notice'", "-i -e 'copyright notice'", true},
    };
    fmt::print("{:<14} {:>12} {:>12} {:>12} {:>12} {:>9} {:>9}\n", "pattern", "kelo (all)", "agent_grep", "grep -rn",
               "rg -j1", "kelo/grep", "kelo/rg");
    for (const auto& p : patterns) {
        const Timed ours = best_of_three([&] {
            auto out = kelo::agent::grep_files_upto(p.ours, tree, std::nullopt, p.fold,
                                                    std::numeric_limits<std::size_t>::max());
            return out ? count_lines(*out) : 0;
        });
        const Timed command = best_of_three([&] {
            kelo::Value args = {{"pattern", p.ours}, {"path", tree}, {"caseInsensitive", p.fold}};
            auto out = app.call("agent_grep", args);
            return out->ok ? count_lines(out->value.get<std::string>()) : 0;
        });
        const Timed grep = best_of_three([&] { return run_tool("grep " + p.grep_args + " " + quoted(tree)); });
        const Timed rg = best_of_three(
            [&] { return run_tool("rg -j1 -uuu -n --no-heading " + p.rg_args + " " + quoted(tree)); });
        fmt::print("{:<14} {:>9.0f} ms {:>9.0f} ms {:>9.0f} ms {:>9.0f} ms {:>9.2f} {:>9.2f}\n", p.label, ours.ms,
                   command.ms, grep.ms, rg.ms, ours.ms / grep.ms, ours.ms / rg.ms);
        fmt::print("{:<14} {:>9} ln {:>9} ln {:>9} ln {:>9} ln\n", "", ours.lines, command.lines, grep.lines, rg.lines);
    }
    return 0;
}
