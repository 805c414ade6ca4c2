// Office Math (OMML) equations to linear text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

struct MathNode {
    std::string name;
    std::vector<MathNode> children;
    std::string text;
    std::optional<std::string> val;
};

// Bounds on one gathered equation, far above what real documents hold; past
// them the equation is replaced by kMathTooLarge.
inline constexpr std::size_t kMaxMathDepth = 1000;
inline constexpr std::size_t kMaxMathNodes = 500000;
inline constexpr const char* kMathTooLarge = "[equation too large to render]";

MathNode new_math_node(const xml::Tag& tag);

// Reads the events after an "oMath" start tag up to its end and renders the
// equation. Fails with "unterminated math element" or the malformed-XML sentence.
Result<std::string> gather_math(xml::XmlReader& reader, const xml::Tag& start);

std::string render_math_element(const MathNode& node);
std::string wrap_math_operand(std::string_view text);
std::string wrap_math_script(std::string_view text);
bool is_wholly_parenthesized(std::string_view text);

}  // namespace kelo::text
