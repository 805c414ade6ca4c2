// Descriptors that a library opens for this program without close-on-exec,
// and without a way to ask for it: libcurl's socket pairs (the one a multi
// handle wakes through, the one of each name's lookup) and the socket it
// probes IPv6 with, the files the TLS library and the suffix list are read
// from with stdio, and the shared memory of a sound server connection.
// Opened while a CloexecScope stands on the thread, each is close-on-exec at
// once, so that no process started meanwhile (by this program, or by the web
// engine on its own thread) inherits it: socket(), socketpair(), fopen(),
// fopen64() and memfd_create() then ask for close-on-exec. Elsewhere they
// behave as the C library's own.
#pragma once

namespace kelo::support {

// Scopes nest.
class CloexecScope {
public:
    CloexecScope();
    ~CloexecScope();
    CloexecScope(const CloexecScope&) = delete;
    CloexecScope& operator=(const CloexecScope&) = delete;
};

}  // namespace kelo::support
