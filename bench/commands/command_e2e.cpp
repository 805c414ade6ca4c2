// One command end to end through the dispatcher on the headless host, in
// one process, the way the web user interface calls it: argument reading,
// the command's work, the answer and its serialisation as it leaves.
// Usage: command_e2e RUNS NAME 'JSON'   prints the median and best in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/agent_tools/headless_app.h"
#include "host/core/core.h"
#include "support/json.h"
#include "support/json_text.h"

using namespace kelo;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS NAME JSON\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    const std::string name = argv[2];
    const Value payload = Value::parse(argv[3]);

    // The program in a scratch home, so that a run leaves nothing in the
    // home of the person running it.
    bench::HeadlessApp program;
    auto* headless = program.backend;
    const auto& core = program.core;

    std::vector<double> ms;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto outcome = headless->invoke(core, "main", name, payload);
        headless->run_until([&] { return outcome->done; }, std::chrono::hours(1));
        // What leaves for the page: the answer's JSON text.
        const std::string text = json::compact_text(outcome->value);
        const auto t1 = std::chrono::steady_clock::now();
        if (!outcome->ok) {
            std::fprintf(stderr, "%s failed: %.300s\n", name.c_str(), text.c_str());
            return 1;
        }
        answer_bytes = text.size();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.1f ms, best %.1f ms over %d runs, answer %zu bytes\n", name.c_str(), ms[ms.size() / 2],
                ms.front(), runs, answer_bytes);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(program.home, ec);
    std::_Exit(0);
}
