// The descriptors libcurl opens for this program, each close-on-exec, so that
// no process started meanwhile (by this program, or by the web engine on its
// own thread) inherits a connection or a socket pair of a transfer. Its
// connections are opened through the open-socket callback that
// cloexec_sockets installs; what it opens without such a callback, inside a
// CloexecScope (support/cloexec_scope.h) that the caller holds for the
// transfer.
#pragma once

#include <curl/curl.h>

namespace kelo::support::curl {

// curl_global_init, once per process, inside a CloexecScope (it reads the
// TLS library's configuration files).
void init_once();

// The easy handle's connections are opened close-on-exec.
void cloexec_sockets(CURL* easy);

}  // namespace kelo::support::curl
