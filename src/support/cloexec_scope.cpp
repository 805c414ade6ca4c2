#include "support/cloexec_scope.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace kelo::support {

namespace {

thread_local unsigned t_scopes = 0;

// `mode` with 'e' (close-on-exec) added, in `out`; `mode` itself when it has
// one already or is too long to copy (the C library then refuses it as well).
const char* cloexec_mode(const char* mode, char (&out)[16]) {
    if (std::strchr(mode, 'e') != nullptr) return mode;
    const std::size_t n = std::strlen(mode);
    if (n + 2 > sizeof out) return mode;
    std::memcpy(out, mode, n);
    out[n] = 'e';
    out[n + 1] = '\0';
    return out;
}

// Where a call goes on to: a sanitizer's wrapper where one is linked in
// (`wrapper`, else null), else the next definition, the C library's.
template <class Fn>
Fn next_definition(Fn wrapper, const char* name) {
    return wrapper != nullptr ? wrapper : reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// `flags` with close-on-exec (`cloexec`) added inside a scope.
template <class Flags>
Flags in_scope(Flags flags, std::type_identity_t<Flags> cloexec) {
    return t_scopes > 0 ? flags | cloexec : flags;
}

using OpenStream = FILE* (*)(const char*, const char*);

FILE* open_stream(OpenStream next, const char* path, const char* mode) {
    char with_e[16];
    return next(path, t_scopes > 0 ? cloexec_mode(mode, with_e) : mode);
}

}  // namespace

CloexecScope::CloexecScope() { ++t_scopes; }
CloexecScope::~CloexecScope() { --t_scopes; }

}  // namespace kelo::support

// The program's own socket, socketpair, fopen, fopen64 and memfd_create, which the
// libraries it loads call in place of the C library's. Each passes the call
// on unchanged (to a sanitizer's wrapper where one is linked in, else to the
// next definition, the C library's) but inside a CloexecScope, where it adds
// close-on-exec.
extern "C" {

int __interceptor_socket(int, int, int) __attribute__((weak));
int __interceptor_socketpair(int, int, int, int*) __attribute__((weak));
FILE* __interceptor_fopen(const char*, const char*) __attribute__((weak));
FILE* __interceptor_fopen64(const char*, const char*) __attribute__((weak));
int __interceptor_memfd_create(const char*, unsigned int) __attribute__((weak));

int socket(int domain, int type, int protocol) noexcept {
    static const auto next = kelo::support::next_definition(&__interceptor_socket, "socket");
    return next(domain, kelo::support::in_scope(type, SOCK_CLOEXEC), protocol);
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
    static const auto next = kelo::support::next_definition(&__interceptor_socketpair, "socketpair");
    return next(domain, kelo::support::in_scope(type, SOCK_CLOEXEC), protocol, fds);
}

FILE* fopen(const char* path, const char* mode) {
    static const auto next = kelo::support::next_definition(&__interceptor_fopen, "fopen");
    return kelo::support::open_stream(next, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    static const auto next = kelo::support::next_definition(&__interceptor_fopen64, "fopen64");
    return kelo::support::open_stream(next, path, mode);
}

int memfd_create(const char* name, unsigned int flags) noexcept {
    static const auto next = kelo::support::next_definition(&__interceptor_memfd_create, "memfd_create");
    return next(name, kelo::support::in_scope(flags, MFD_CLOEXEC));
}

}  // extern "C"
