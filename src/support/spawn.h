// Small pieces every posix_spawn caller needs.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace kelo::support {

// Attributes under which the child starts with default signal handling and
// nothing blocked, whatever the thread that starts it has set.
class DefaultSignals {
public:
    DefaultSignals();
    ~DefaultSignals();
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The argument vector posix_spawn takes, ending in nullptr; points into args.
std::vector<char*> spawn_argv(const std::vector<std::string>& args);

}  // namespace kelo::support
