/*
 * Builds the list definitions from the events of the numbering part, then makes the label of each
 * list paragraph from them. The start handler opens an item in the reader state and fills it, and
 * the end handler moves the finished item into the model. paragraph_list_label needs that model
 * complete and must be called in document order, because every counted paragraph advances counters
 * kept in the context. Those counters belong to the abstract definition, so list instances that
 * share one also share its count.
 */
#include "text_extract/ooxml/numbering.h"

#include <fmt/format.h>

#include "text_extract/ooxml/package.h"

namespace kelo::text {

// Only 0 to 8 pass, matching the nine counters kept per list.
std::optional<std::uint8_t> parse_level_index(std::string_view s) {
    auto v = parse_u64_plus(s);
    if (!v || *v >= 9) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // One sign has already been removed, so for input such as "-+5" the rest is not passed on; an
    // empty view goes in its place.
    auto v = parse_u64_plus(s.empty() || s[0] != '+' ? s : std::string_view());
    if (!v) return std::nullopt;
    if (negative) {
        if (*v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude may be one more than INT64_MAX, which is the lowest negative value.
        // Subtracting in unsigned arithmetic handles it, where negating a signed value would
        // overflow.
        return static_cast<std::int64_t>(0 - *v);
    }
    if (*v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// Each open slot is cleared before the id is checked. An element without a usable id thus leaves
// its slot empty, and its contents are ignored instead of landing in the element before it.
void on_numbering_element_start(NumberingReaderState& state, const xml::Tag& tag) {
    const std::string_view name = tag.local();
    auto val = [&] { return xml::attribute_value(tag, "val"); };
    if (name == "abstractNum") {
        auto id = xml::attribute_value(tag, "abstractNumId");
        state.open_abstract_num.reset();
        if (id) state.open_abstract_num.emplace(std::move(*id), ListLevels{});
    } else if (name == "lvl") {
        auto ilvl = xml::attribute_value(tag, "ilvl");
        state.open_level.reset();
        if (ilvl) {
            if (auto index = parse_level_index(*ilvl)) state.open_level.emplace(*index, ListLevel{});
        }
    } else if (name == "num") {
        auto id = xml::attribute_value(tag, "numId");
        state.open_num.reset();
        if (id) state.open_num.emplace(std::move(*id), NumberingInstance{});
    } else if (name == "abstractNumId") {
        auto v = val();
        if (state.open_num && v) state.open_num->second.abstract_num_id = std::move(*v);
    } else if (name == "lvlOverride") {
        auto ilvl = xml::attribute_value(tag, "ilvl");
        state.override_level = ilvl ? parse_level_index(*ilvl) : std::nullopt;
    } else if (name == "startOverride") {
        auto v = val();
        auto number = v ? parse_i64(*v) : std::nullopt;
        if (number && state.open_num && state.override_level) {
            state.open_num->second.start_overrides[*state.override_level] = *number;
        }
    } else if (state.open_level) {
        ListLevel& level = state.open_level->second;
        if (name == "start") {
            auto v = val();
            // A start element with a missing or unreadable value sets 0.
            level.start = v ? parse_i64(*v).value_or(0) : 0;
        } else if (name == "numFmt") {
            level.num_fmt = val().value_or("");
        } else if (name == "lvlText") {
            level.lvl_text = val().value_or("");
        } else if (name == "lvlRestart") {
            auto v = val();
            level.lvl_restart = v ? parse_u64_plus(*v) : std::nullopt;
        }
    }
}

void on_numbering_element_end(NumberingReaderState& state, std::string_view name, NumberingDefinitions& model) {
    if (name == "lvl") {
        if (!state.open_level) return;
        auto [index, level] = std::move(*state.open_level);
        // Moving from the optional leaves it engaged, so it must be reset, or later elements would
        // still be written into a level that has closed.
        state.open_level.reset();
        // The override is tested first: a level inside a num's lvlOverride belongs to that
        // instance alone, any other to the open abstract definition.
        if (state.open_num && state.override_level) {
            state.open_num->second.level_overrides[index] = std::move(level);
        } else if (state.open_abstract_num) {
            state.open_abstract_num->second[index] = std::move(level);
        }
    } else if (name == "lvlOverride") {
        state.override_level.reset();
    } else if (name == "abstractNum") {
        if (!state.open_abstract_num) return;
        model.abstract_nums.insert_or_assign(std::move(state.open_abstract_num->first),
                                             std::move(state.open_abstract_num->second));
        state.open_abstract_num.reset();
    } else if (name == "num") {
        if (!state.open_num) return;
        model.nums.insert_or_assign(std::move(state.open_num->first), std::move(state.open_num->second));
        state.open_num.reset();
    }
}

// The table runs from large to small and includes the subtractive pairs, so taking the largest fit
// each time is enough: 1994 gives M, CM, XC, IV. Numbers outside 1 to 3999 are written in digits.
std::string to_roman_numeral(std::int64_t n) {
    if (n < 1 || n > 3999) return fmt::format("{}", n);
    static constexpr std::pair<std::int64_t, const char*> kTable[] = {
        {1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"}, {50, "L"},
        {40, "XL"},  {10, "X"},   {9, "IX"},  {5, "V"},    {4, "IV"},  {1, "I"}};
    std::string out;
    for (const auto& [value, letters] : kTable) {
        while (n >= value) {
            out += letters;
            n -= value;
        }
    }
    return out;
}

namespace {
void lower_ascii(std::string& s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}
}  // namespace

std::string format_list_number(std::string_view format, std::int64_t counter) {
    if (format == "upperRoman" || format == "lowerRoman") {
        std::string s = to_roman_numeral(counter);
        if (format == "lowerRoman") lower_ascii(s);
        return s;
    }
    if (format == "upperLetter" || format == "lowerLetter") {
        if (counter < 1) return fmt::format("{}", counter);
        const auto c = static_cast<std::uint64_t>(counter) - 1;
        // Letters repeat instead of counting in base 26: 26 is "Z", 27 is "AA" and 28 is "BB". The
        // length grows with the counter, so past the limit digits are used rather than a huge
        // string.
        const std::uint64_t length = c / 26 + 1;
        if (length > kMaxLetterLabelLength) return fmt::format("{}", counter);
        std::string s(static_cast<std::size_t>(length), static_cast<char>('A' + c % 26));
        if (format == "lowerLetter") lower_ascii(s);
        return s;
    }
    if (format == "decimalZero") return fmt::format("{:02}", counter);
    return fmt::format("{}", counter);
}

namespace {
// Counter arithmetic wraps around in 64 bits.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
}  // namespace

// A list id on the paragraph wins over the one from its style, and a level on the paragraph wins
// over the style's level. Once the list is found the counters advance, even if the result is
// nullopt because the level shows no text.
std::optional<std::string> paragraph_list_label(ListNumberingContext& ctx, std::optional<std::string> num_id,
                                                std::optional<std::string> style,
                                                std::optional<std::uint8_t> level) {
    std::string id;
    std::uint8_t lvl = 0;
    if (num_id) {
        id = std::move(*num_id);
        lvl = level.value_or(0);
    } else if (style) {
        auto it = ctx.style_numbering.find(*style);
        if (it == ctx.style_numbering.end()) return std::nullopt;
        id = it->second.num_id;
        lvl = level.value_or(it->second.level);
    } else {
        return std::nullopt;
    }
    auto num_it = ctx.numbering.nums.find(id);
    if (num_it == ctx.numbering.nums.end()) return std::nullopt;
    const NumberingInstance& inst = num_it->second;
    auto abs_it = ctx.numbering.abstract_nums.find(inst.abstract_num_id);
    if (abs_it == ctx.numbering.abstract_nums.end()) return std::nullopt;
    const ListLevels& abstract_levels = abs_it->second;
    // An override replaces the whole level, so nothing is merged in from the abstract one.
    auto effective = [&](std::size_t k) -> const ListLevel& {
        auto o = inst.level_overrides.find(static_cast<std::uint8_t>(k));
        return o != inst.level_overrides.end() ? o->second : abstract_levels[k];
    };
    auto start_of = [&](std::size_t k) {
        auto o = inst.start_overrides.find(static_cast<std::uint8_t>(k));
        return o != inst.start_overrides.end() ? o->second : effective(k).start;
    };
    // The level may come in as any 8-bit value, so it is held to the last counter slot.
    const std::size_t L = lvl > 8 ? 8 : lvl;
    auto counters_it = ctx.list_counters.find(inst.abstract_num_id);
    if (counters_it == ctx.list_counters.end()) {
        std::array<std::int64_t, 9> fresh{};
        // Counters start one below the first number because they are raised before use: a start of
        // 1 is stored as 0.
        for (std::size_t k = 0; k < 9; ++k) fresh[k] = wrap_add(abstract_levels[k].start, -1);
        counters_it = ctx.list_counters.emplace(inst.abstract_num_id, fresh).first;
    }
    auto& counters = counters_it->second;
    // Start overrides apply only when an instance is first used. A second instance on the same
    // abstract definition then restarts at its override, or carries on the shared count if it has
    // none, and its later paragraphs do not restart again.
    if (ctx.used_num_ids.insert(id).second) {
        for (const auto& [k, v] : inst.start_overrides) {
            if (k < 9) counters[k] = wrap_add(v, -1);
        }
    }
    counters[L] = wrap_add(counters[L], 1);
    for (std::size_t k = L + 1; k < 9; ++k) {
        const auto& restart = effective(k).lvl_restart;
        // Deeper levels restart after a shallower paragraph unless lvlRestart prevents it. With
        // the value 1, level 2 restarts after a level 0 paragraph but not after level 1; with 0 it
        // never restarts here.
        if (restart && *restart <= L) continue;
        counters[k] = wrap_add(start_of(k), -1);
    }
    const ListLevel& eff = effective(L);
    if (eff.num_fmt == "bullet") return std::string("\u2022");
    if (eff.num_fmt == "none" || eff.lvl_text.empty()) return std::nullopt;
    std::string label;
    const std::string& t = eff.lvl_text;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
            const std::size_t j = static_cast<std::size_t>(t[i + 1] - '1');
            // A level not used yet still holds one less than its start, so the larger value is
            // taken. With "%1.%2" and starts of 1, a level 1 paragraph that has no level 0
            // paragraph before it reads "1.1", not "0.1".
            label += format_list_number(effective(j).num_fmt, std::max(counters[j], start_of(j)));
            ++i;
        } else {
            label.push_back(t[i]);
        }
    }
    return label;
}

}  // namespace kelo::text
