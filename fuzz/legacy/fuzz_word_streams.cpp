// libFuzzer target: the Word road over a (WordDocument, table stream) pair.
// Input: a 4-byte little-endian length n, then n bytes of the WordDocument
// stream, then the table stream (served as "0Table", "1Table" and "Data").
#include <cstdint>
#include <string>

#include "text_extract/legacy_doc/legacy_office.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t n = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    if (n > rest.size()) n = static_cast<std::uint32_t>(rest.size());
    std::string_view wd = rest.substr(0, n);
    std::string table(rest.substr(n));
    auto r = kelo::text::extract_word_binary_text(
        wd, [&table](std::string_view) -> kelo::Result<std::string> { return table; });
    (void)r;
    return 0;
}
