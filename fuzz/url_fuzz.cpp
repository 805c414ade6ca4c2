// libFuzzer target: the URL parser takes any text without fault; what it
// takes has the scheme that scheme_of reads, serialises as ASCII, and that
// serialisation parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = kelo::url::parse(text);
    // The scheme read alone is the one the parser reads.
    if (url && kelo::url::scheme_of(text) != url->scheme) std::abort();
    if (!url) return 0;
    const std::string out = kelo::url::serialize(*url);
    for (unsigned char c : out)
        if (c < 0x20 || c > 0x7E) std::abort();
    const auto again = kelo::url::parse(out);
    if (!again || kelo::url::serialize(*again) != out) std::abort();
    return 0;
}
