// The strict JSON reader the stores use: exactly one JSON value with only
// JSON white space around it, no byte-order mark, a nesting limit, and
// optionally duplicate object keys reported as an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/result.h"

namespace kelo::json {

// The error text of input nested deeper than max_depth.
inline constexpr const char* kTooDeep = "recursion limit exceeded";

struct StrictOptions {
    std::size_t max_depth = 128;      // arrays and objects nested deeper fail
    bool reject_duplicate_keys = false;  // otherwise the later member wins
};

// Sorted-key DOM (members in ascending byte order of their keys).
Result<nlohmann::json> parse_strict(std::string_view text, const StrictOptions& options = {});
// A stored record: the strict reader with duplicate keys refused.
inline Result<nlohmann::json> parse_strict_record(std::string_view text) {
    StrictOptions options;
    options.reject_duplicate_keys = true;
    return parse_strict(text, options);
}
// Declared-order DOM.
Result<Value> parse_strict_ordered(std::string_view text, const StrictOptions& options = {});

// The same through the reference reader only (for differential tests).
Result<nlohmann::json> parse_strict_reference(std::string_view text, const StrictOptions& options = {});

// Whether text is one valid JSON value under the same rules.
bool is_single_value(std::string_view text, const StrictOptions& options = {});

}  // namespace kelo::json
