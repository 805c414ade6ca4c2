// Whole reads and writes on file descriptors, retrying on interruption.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelo::fdio {

// Appends everything up to end of file (or past `cap` bytes) to out; false on a read error.
bool read_all(int fd, std::string& out, std::size_t cap = static_cast<std::size_t>(-1));
// Writes every byte; false on a write error.
bool write_all(int fd, std::string_view data);

}  // namespace kelo::fdio
