// A child process with both output streams captured: started with
// posix_spawn, standard input from /dev/null, its exit and both pipes awaited
// together under a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::shell {

struct ChildRequest {
    std::string program;            // a path; not looked up in PATH
    std::vector<std::string> argv;  // argv[0] included
    std::optional<std::string> cwd;
};

struct ChildOutcome {
    bool timed_out = false;
    std::string out;  // empty after a time-out
    std::string err;
    std::int32_t exit_code = 0;  // the exit status; 128 + the signal for a child ended by one
    std::uint64_t left_out = 0;  // bytes read past the bound and dropped, of both streams
};

// now + limit, or the clock's end when that does not fit.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t limit_ms);

// Starts the child and waits until it has exited and both pipes are at their
// end, or until `limit_ms` after the start. At most `keep_bytes` of both
// streams together are kept, in the order they arrive; the pipes are read to
// their end all the same, and what comes past the bound is counted and
// dropped. On a time-out the pipes are closed and a child that has not exited
// is killed (not its own children); the output read so far is dropped. Fails
// with the start's or the wait's operating-system text, or "nul byte found in
// provided data".
Result<ChildOutcome> run_child(const ChildRequest& request, std::uint64_t limit_ms,
                               std::uint64_t keep_bytes = UINT64_MAX);

}  // namespace kelo::shell
