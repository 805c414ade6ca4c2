/*
 * Prepares two inputs of a posix_spawn call: the signal attributes and the argument vector.
 */
#include "support/spawn.h"

#include <signal.h>

namespace kelo::support {

DefaultSignals::DefaultSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // Without these flags posix_spawn ignores both sets stored above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

DefaultSignals::~DefaultSignals() { posix_spawnattr_destroy(&attr_); }

std::vector<char*> spawn_argv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // Pointers are borrowed: args must stay alive and unchanged while the vector is used.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace kelo::support
