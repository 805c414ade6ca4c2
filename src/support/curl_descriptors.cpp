/*
 * Makes libcurl's sockets close-on-exec from creation: the callback adds the flag on each easy
 * handle it is set on, while global setup runs under a CloexecScope.
 */
#include "support/curl_descriptors.h"

#include <sys/socket.h>

#include <mutex>

#include "support/cloexec_scope.h"

namespace kelo::support::curl {

namespace {

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // Passed in the type, the flag leaves no moment without it.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        CloexecScope scope;
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

void cloexec_sockets(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace kelo::support::curl
