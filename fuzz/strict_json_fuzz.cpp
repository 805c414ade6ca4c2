// libFuzzer target: the strict reader's fast path and its reference reader
// accept the same texts and build the same values, in sorted and in
// declared order, the compact text of a value is the serialiser's, and the
// tree-free normal form and outline agree with them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json_normal.h"
#include "support/json_text.h"
#include "support/strict_json.h"

namespace {

// Numbers whose double conversion reports a range error are left to the
// value-tree reader on purpose.
bool has_range_doubt(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        if (c == 'e' || c == 'E') return true;
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 20) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (int mode = 0; mode < 3; ++mode) {
        kelo::json::StrictOptions o;
        o.reject_duplicate_keys = mode > 0;
        o.top_level_only = mode == 2;  // a stored record's rule
        auto fast = kelo::json::parse_strict(text, o);
        auto ref = kelo::json::parse_strict_reference(text, o);
        if (fast.ok() != ref.ok()) std::abort();
        if (fast.ok() && fast->dump() != ref->dump()) std::abort();
        auto ordered = kelo::json::parse_strict_ordered(text, o);
        if (ordered.ok() != ref.ok()) std::abort();
        if (ordered.ok()) {
            if (nlohmann::json(*ordered).dump() != ref->dump()) std::abort();
            if (kelo::json::compact_text(*ordered) !=
                ordered->dump(-1, ' ', false, kelo::Value::error_handler_t::replace))
                std::abort();
        }
    }
    auto tree = kelo::json::parse_strict(text);
    std::string normal = "prefix";
    const bool normal_ok = kelo::json::append_normal(text, normal);
    if (normal_ok && (!tree.ok() || normal != "prefix" + tree->dump())) std::abort();
    if (!normal_ok && (normal != "prefix" || (tree.ok() && !has_range_doubt(text)))) std::abort();
    for (std::size_t levels : {0, 1, 3}) {
        kelo::json::Outline outline;
        if (kelo::json::outline(text, levels, outline) != normal_ok) std::abort();
    }
    return 0;
}
