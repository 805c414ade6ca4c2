/*
 * Loops over read and write, so that callers need not deal with short transfers.
 */
#include "support/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace kelo::fdio {

bool read_all(int fd, std::string& out, std::size_t cap) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
        // Tested after a whole chunk is appended: with a cap of 10, a 100-byte read stays in full.
        // What out held before counts too.
        if (out.size() > cap) return true;
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace kelo::fdio
