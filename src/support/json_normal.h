// JSON text in its normal form without building a value tree: the compact
// text that parse_strict followed by dump() gives (no white space, object
// members in ascending byte order of their keys, the later of two equal keys
// kept, strings re-escaped, numbers in the writer's form), and a shallow
// outline of a document whose deeper values stay slices of the input.
//
// Both readers accept exactly the texts parse_strict accepts with its default
// options (duplicate keys allowed, the same nesting limit); on anything else
// they return false and leave the caller to the value-tree reader, which
// gives the error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::json {

// Appends the normal form of the one JSON value in text (white space around
// it allowed) to out. depth is the nesting level text sits at inside a larger
// document, so the nesting limit counts from that document's root. On false,
// out is as it was.
bool append_normal(std::string_view text, std::string& out, std::size_t depth = 0);

// One value of an outlined document.
struct Outline {
    enum class Kind { Null, False, True, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string_view text;  // the value's own text in the input, exactly
    std::size_t count = 0;  // elements of an array, members of an object (duplicates counted)
    std::string str;        // a string's decoded text, for strings at or above the outline depth
    // Containers above the outline depth, in input order (duplicates kept).
    struct Member;
    std::vector<Member> members;
    std::vector<Outline> elements;

    // The member a value-tree reader keeps for key: the last one.
    const Outline* member(std::string_view key) const;
    // A number written without fraction and exponent that fits a signed
    // 64-bit integer.
    std::optional<std::int64_t> as_i64() const;
};

struct Outline::Member {
    std::string key;
    Outline value;
};

// Reads text (one JSON value, white space around it allowed) into out.
// Containers at nesting levels below `levels` (the root is level 0) are
// broken into members and elements; deeper ones are checked and counted but
// kept as text.
bool outline(std::string_view text, std::size_t levels, Outline& out);

}  // namespace kelo::json
