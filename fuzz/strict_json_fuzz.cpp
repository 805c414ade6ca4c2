// libFuzzer target: the strict reader's fast path and its reference reader
// accept the same texts and build the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool dup : {false, true}) {
        kelo::json::StrictOptions o;
        o.reject_duplicate_keys = dup;
        auto fast = kelo::json::parse_strict(text, o);
        auto ref = kelo::json::parse_strict_reference(text, o);
        if (fast.ok() != ref.ok()) std::abort();
        if (fast.ok() && fast->dump() != ref->dump()) std::abort();
    }
    return 0;
}
