// An invariant of a fuzz target: a broken one names its line and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace bellwick::fuzz {

[[noreturn]] inline void fail(int line) {
    std::fprintf(stderr, "invariant broken at line %d\n", line);
    std::abort();
}

}  // namespace bellwick::fuzz

#define check(ok) ((ok) ? (void)0 : ::bellwick::fuzz::fail(__LINE__))
