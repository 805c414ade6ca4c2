/*
 * Turns a JSON value into the phrase an error text uses, quoting scalars but naming only the kind
 * of containers.
 */
#include "support/json_describe.h"

#include <fmt/format.h>

namespace kelo::json {

std::string describe_unexpected(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // dump keeps the fraction of a whole number, so 5.0 does not read as an integer.
        case Value::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        // dump adds the quotation marks and escapes.
        case Value::value_t::string: return fmt::format("string {}", v.dump());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace kelo::json
