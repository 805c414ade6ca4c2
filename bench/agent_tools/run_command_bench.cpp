// run_command of `true` end to end through the dispatcher, beside /bin/sh -c
// true started by a bare posix_spawn and waited for, in the same program.
//   ./build/bench_run_command
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "headless_app.h"

extern char** environ;

namespace {

void BM_RunCommandTrue(benchmark::State& state) {
    static kelo::bench::HeadlessApp app;
    for (auto _ : state) {
        auto out = app.call("run_command", kelo::Value{{"command", "true"}});
        if (!out->ok || out->value["exit_code"] != 0) state.SkipWithError("run_command failed");
        app.backend->clear_events();
    }
}
BENCHMARK(BM_RunCommandTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BarePosixSpawnShTrue(benchmark::State& state) {
    char sh[] = "sh", c[] = "-c", t[] = "true";
    char* argv[] = {sh, c, t, nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BarePosixSpawnShTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
