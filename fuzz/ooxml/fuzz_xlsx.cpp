// The whole Office Open XML extraction (the typed workbook reader and its
// fallback included) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text_extract/text_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)kelo::text::extract_ooxml_text(bytes);
    return 0;
}
