// A short-lived helper process: started with posix_spawn, input from a file
// descriptor, output read through a pipe until it ends or a deadline passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::pdf {

struct ChildRun {
    std::string output;    // everything the child wrote to its standard output
    bool exited = false;   // ended by exit() (not by a signal)
    int exit_code = -1;    // when exited
    int signal = 0;        // when killed by a signal
    bool timed_out = false;  // killed because the deadline passed
};

// The exit code of a child that a sanitizer stopped, in a build with the
// sanitizers.
inline constexpr int kSanitizerFaultExit = 86;

// Runs `argv[0]` with `argv`, standard input read from `stdin_fd` (which the
// caller keeps and closes), standard error discarded. Waits at most `limit`;
// past it the child is killed. Fails only when the child cannot be started.
// In a build with the sanitizers the child's standard error is this
// process's, its sanitizers end it with kSanitizerFaultExit, and a child
// that ends so ends this process too (abort), as a fault of its own would:
// a sanitizer's finding is never an answer to pass on.
Result<ChildRun> run_child(const std::vector<std::string>& argv, int stdin_fd, std::chrono::milliseconds limit);

// The folder of the running executable, from /proc/self/exe ("" when unknown).
std::string executable_dir();

}  // namespace kelo::pdf
