// What a library opens with socket(), socketpair(), stdio and memfd_create() is
// close-on-exec inside a CloexecScope on its thread, and as asked outside one
// or on another thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "support/cloexec_scope.h"

namespace kelo {
namespace {

bool cloexec(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Whether a socket, each of a socket pair's ends, a file opened with fopen
// and with fopen64 in `mode`, and a memory file are close-on-exec.
std::vector<bool> opened_cloexec(const char* mode) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    int pair[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::FILE* file = std::fopen("/dev/null", mode);
    std::FILE* file64 = ::fopen64("/dev/null", mode);
    const int memory = ::memfd_create("kelo-test", 0);
    EXPECT_TRUE(probe >= 0 && file != nullptr && file64 != nullptr && memory >= 0);
    const std::vector<bool> out = {cloexec(probe), cloexec(pair[0]), cloexec(pair[1]),
                                   file && cloexec(::fileno(file)), file64 && cloexec(::fileno(file64)),
                                   cloexec(memory)};
    for (int fd : {probe, pair[0], pair[1], memory}) ::close(fd);
    for (std::FILE* f : {file, file64})
        if (f) std::fclose(f);
    return out;
}

TEST(CloexecScope, WhatLibrariesOpenInsideIsCloseOnExecAndElsewhereAsAsked) {
    const std::vector<bool> all(6, true), none(6, false);
    {
        support::CloexecScope scope;
        EXPECT_EQ(opened_cloexec("r"), all) << "in a scope";
        EXPECT_EQ(opened_cloexec("rb"), all) << "in a scope, a mode of two letters";
        {
            support::CloexecScope inner;
            EXPECT_EQ(opened_cloexec("r"), all) << "in a scope within a scope";
        }
        EXPECT_EQ(opened_cloexec("r"), all) << "in a scope after an inner one ended";
        std::vector<bool> other;
        std::thread([&] { other = opened_cloexec("r"); }).join();
        EXPECT_EQ(other, none) << "on another thread";
    }
    EXPECT_EQ(opened_cloexec("r"), none) << "outside";
    EXPECT_EQ(opened_cloexec("re"), (std::vector<bool>{false, false, false, true, true, false})) << "outside, asked for by mode";
}

}  // namespace
}  // namespace kelo
