// The PNG reader of page-made images over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "host/plugins/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto image = kelo::host::png::decode(data, size);
    if (image.ok() && image->rgba.size() != std::size_t(image->width) * image->height * 4) __builtin_trap();
    return 0;
}
