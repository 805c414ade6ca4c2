// Reading a JSON number as an integer of one type, with the texts the shell's
// argument readers give after "invalid args `{key}` for command `{name}`: ":
// "invalid type: floating point `1.5`, expected i32" for a value that is no
// integer (a string, a fraction, 5.0 written as a fraction too), and
// "invalid value: integer `6442450943`, expected i32" for an integer beyond
// the type or the range asked for. Nothing is wrapped, cut or rounded.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "support/json.h"
#include "support/json_describe.h"
#include "support/result.h"

namespace kelo::json {

// The type's name as the texts give it: "u8", "u32", "i32", "u64" ...
template <class T>
constexpr const char* integer_kind() {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// The integers a reader takes: the whole type unless told otherwise, and how
// the texts name what was expected.
template <class T>
struct IntegerRange {
    T min = std::numeric_limits<T>::min();
    T max = std::numeric_limits<T>::max();
    const char* expected = integer_kind<T>();
};

template <class T>
Result<T> read_integer(const Value& v, const IntegerRange<T>& range = {}) {
    auto take = [&](const auto n) -> Result<T> {
        if (std::cmp_less(n, range.min) || std::cmp_greater(n, range.max))
            return err(fmt::format("invalid value: integer `{}`, expected {}", n, range.expected));
        return static_cast<T>(n);
    };
    if (v.is_number_unsigned()) return take(v.get<std::uint64_t>());
    if (v.is_number_integer()) return take(v.get<std::int64_t>());
    return err(fmt::format("invalid type: {}, expected {}", describe_unexpected(v), range.expected));
}

}  // namespace kelo::json
