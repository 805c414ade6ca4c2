// Hints about how memory will be used; they never change what it holds.
#pragma once

#include <cstddef>

namespace kelo::support {

// Asks for huge pages behind a large buffer that is about to be filled, so
// that filling it takes a few page faults instead of one for every 4 KiB.
// Buffers under 2 MiB are left as they are.
void prefer_huge_pages(const void* data, std::size_t size);

}  // namespace kelo::support
