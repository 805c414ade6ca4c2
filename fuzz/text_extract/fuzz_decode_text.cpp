// libFuzzer target: plain-text decoding and every decoder always yield valid
// UTF-8. The first byte picks the decoder; the rest is the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/utf8.h"
#include "text_extract/encoding/encoding.h"
#include "text_extract/text_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelo::text;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const TextExtractResult r = decode_text_bytes("fuzz.txt", all);
    if (!kelo::utf8::is_valid(r.value)) std::abort();
    if (size == 0) return 0;
    const int count = static_cast<int>(encoding::Encoding::Replacement) + 1;
    const auto e = static_cast<encoding::Encoding>(data[0] % count);
    const encoding::Decoded d = encoding::decode_to_utf8(e, all.substr(1));
    if (!kelo::utf8::is_valid(d.text)) std::abort();
    std::u16string units;
    encoding::decode_to_utf16(e, all.substr(1), units);
    if (encoding::utf16_to_utf8(units) != d.text) std::abort();
    return 0;
}
