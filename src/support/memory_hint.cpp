/*
 * Rounds a buffer inward to whole pages and passes that range to madvise purely as a hint, so a
 * refusal is ignored.
 */
#include "support/memory_hint.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kelo::support {

void prefer_huge_pages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (data == nullptr || size < kHuge) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A failed sysconf gives -1, which is all ones once unsigned and so returns here too; the
    // masks below need a power of two.
    if (page == 0 || (page & (page - 1)) != 0) return;
    // madvise wants whole pages: the pages lying entirely inside the buffer.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace kelo::support
