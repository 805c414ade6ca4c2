// Word list numbering: the numbering definitions of word/numbering.xml, the
// paragraph-style numbering, and the labels of numbered paragraphs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

// One level of a list. lvl_text is a pattern such as "%1.%2.", in which %n stands for the number
// of level n counted from 1, while the arrays here count levels from 0.
struct ListLevel {
    // Empty is not the same as 0: by the format's rules 0 keeps the level from restarting, while a
    // missing value leaves the usual restart after a higher level.
    std::optional<std::uint64_t> lvl_restart;
    std::string num_fmt;
    std::string lvl_text;
    std::int64_t start = 0;
};

using ListLevels = std::array<ListLevel, 9>;

// Both maps are keyed by level and hold only what this instance changes; the rest comes from the
// abstract definition that abstract_num_id names.
struct NumberingInstance {
    std::string abstract_num_id;
    std::map<std::uint8_t, std::int64_t> start_overrides;
    std::map<std::uint8_t, ListLevel> level_overrides;
};

struct NumberingDefinitions {
    std::unordered_map<std::string, NumberingInstance> nums;
    std::unordered_map<std::string, ListLevels> abstract_nums;
};

// What is half built between start and end calls; each pair holds a key and the value being filled
// for it. on_numbering_element_start is given no model, so finished entries can reach it only
// through on_numbering_element_end, and one state has to serve the whole part in document order.
struct NumberingReaderState {
    std::optional<std::uint8_t> override_level;
    std::optional<std::pair<std::uint8_t, ListLevel>> open_level;
    std::optional<std::pair<std::string, ListLevels>> open_abstract_num;
    std::optional<std::pair<std::string, NumberingInstance>> open_num;
};

struct StyleNumbering {
    std::string num_id;
    std::uint8_t level = 0;
};
using ParagraphStyleNumbering = std::unordered_map<std::string, StyleNumbering>;

struct ListNumberingContext {
    NumberingDefinitions numbering;
    ParagraphStyleNumbering style_numbering;
    std::unordered_map<std::string, std::array<std::int64_t, 9>> list_counters;
    std::unordered_set<std::string> used_num_ids;
};

void on_numbering_element_start(NumberingReaderState& state, const xml::Tag& tag);
void on_numbering_element_end(NumberingReaderState& state, std::string_view local_name,
                              NumberingDefinitions& model);

// Longest letter label; a longer one is written in decimal instead.
inline constexpr std::uint64_t kMaxLetterLabelLength = 64;

std::string to_roman_numeral(std::int64_t n);
std::string format_list_number(std::string_view format, std::int64_t counter);
std::optional<std::string> paragraph_list_label(ListNumberingContext& context, std::optional<std::string> num_id,
                                                std::optional<std::string> style,
                                                std::optional<std::uint8_t> level);

// Number syntax of numbering attributes.
std::optional<std::uint8_t> parse_level_index(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);

}  // namespace kelo::text
