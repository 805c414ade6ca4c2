// The strict JSON reader the stores use: exactly one JSON value with only
// JSON white space around it, no byte-order mark, a nesting limit, and
// optionally duplicate object keys reported as an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/result.h"

namespace kelo::json {

// The error text of input nested deeper than max_depth.
inline constexpr const char* kTooDeep = "recursion limit exceeded";

struct StrictOptions {
    std::size_t max_depth = 128;      // arrays and objects nested deeper fail
    bool reject_duplicate_keys = false;  // otherwise the later member wins
    // With reject_duplicate_keys, refuse only a repeated member of the
    // top-level object (a stored record's own members), and of those only
    // the keys in unique_keys when it is not empty. Repeats elsewhere are
    // read with the later member winning.
    bool top_level_only = false;
    std::vector<std::string> unique_keys{};

    // Whether a second member named key, in an object nested depth deep
    // (0 for the top-level value), refuses the text.
    bool refuses_repeat(std::size_t depth, std::string_view key) const {
        if (!reject_duplicate_keys) return false;
        if (top_level_only && depth != 0) return false;
        return unique_keys.empty() || std::find(unique_keys.begin(), unique_keys.end(), key) != unique_keys.end();
    }
};

// Sorted-key DOM (members in ascending byte order of their keys).
Result<nlohmann::json> parse_strict(std::string_view text, const StrictOptions& options = {});
// A stored record: its top-level object may not repeat a member named in
// unique_keys (any member when the list is empty); the values of the
// members may be any JSON values, repeats inside them included.
inline Result<nlohmann::json> parse_strict_record(std::string_view text,
                                                  std::initializer_list<std::string> unique_keys = {}) {
    StrictOptions options;
    options.reject_duplicate_keys = true;
    options.top_level_only = true;
    options.unique_keys = unique_keys;
    return parse_strict(text, options);
}
// Declared-order DOM.
Result<Value> parse_strict_ordered(std::string_view text, const StrictOptions& options = {});

// The same through the reference reader only (for differential tests).
Result<nlohmann::json> parse_strict_reference(std::string_view text, const StrictOptions& options = {});

// Whether text is one valid JSON value under the same rules.
bool is_single_value(std::string_view text, const StrictOptions& options = {});

}  // namespace kelo::json
