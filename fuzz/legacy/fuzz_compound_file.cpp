// libFuzzer target: a whole compound file through the legacy Office reader.
#include <cstdint>
#include <string_view>

#include "text_extract/text_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = kelo::text::extract_compound_file_text("fuzz.doc", std::string_view(reinterpret_cast<const char*>(data), size));
    (void)r;
    return 0;
}
