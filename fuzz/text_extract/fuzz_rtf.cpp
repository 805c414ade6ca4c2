// libFuzzer target: the RTF reader never fails and always yields valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/utf8.h"
#include "text_extract/text_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = kelo::text::extract_rtf_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!kelo::utf8::is_valid(text)) std::abort();
    return 0;
}
