#include "support/cloexec_scope.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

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
    using Fn = int (*)(int, int, int);
    static const Fn next =
        __interceptor_socket != nullptr ? &__interceptor_socket : reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "socket"));
    if (kelo::support::t_scopes > 0) type |= SOCK_CLOEXEC;
    return next(domain, type, protocol);
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
    using Fn = int (*)(int, int, int, int*);
    static const Fn next = __interceptor_socketpair != nullptr
                               ? &__interceptor_socketpair
                               : reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "socketpair"));
    if (kelo::support::t_scopes > 0) type |= SOCK_CLOEXEC;
    return next(domain, type, protocol, fds);
}

FILE* fopen(const char* path, const char* mode) {
    using kelo::support::OpenStream;
    static const OpenStream next = __interceptor_fopen != nullptr
                                       ? &__interceptor_fopen
                                       : reinterpret_cast<OpenStream>(::dlsym(RTLD_NEXT, "fopen"));
    return kelo::support::open_stream(next, path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    using kelo::support::OpenStream;
    static const OpenStream next = __interceptor_fopen64 != nullptr
                                       ? &__interceptor_fopen64
                                       : reinterpret_cast<OpenStream>(::dlsym(RTLD_NEXT, "fopen64"));
    return kelo::support::open_stream(next, path, mode);
}

int memfd_create(const char* name, unsigned int flags) noexcept {
    using Fn = int (*)(const char*, unsigned int);
    static const Fn next = __interceptor_memfd_create != nullptr
                               ? &__interceptor_memfd_create
                               : reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "memfd_create"));
    if (kelo::support::t_scopes > 0) flags |= MFD_CLOEXEC;
    return next(name, flags);
}

}  // extern "C"
