/*
 * Works out the number or bullet that stands before each list paragraph of a Word 97-2003
 * document. List definitions and their overrides are parsed from the table stream; then the
 * paragraph marks are walked in text order, each is matched to its list run by stream offset, and
 * the counters of its list are advanced. The order is essential, since every number builds on the
 * ones before it. Counters belong to the list, so overrides of one list continue each other's
 * numbering. The result is keyed by the character position at which a paragraph starts.
 */
#include "text_extract/legacy_doc/lists.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "support/utf8.h"
#include "text_extract/cfb/utf16.h"
#include "text_extract/sheet/sheet_text.h"
#include "text_extract/ooxml/numbering.h"
#include "text_extract/legacy_doc/word_structures.h"

namespace kelo::text {
namespace {

// A change to one level of a list. start counts only when start_at is set, and a replacement, when
// present, stands in for the whole level definition.
struct DocLevelOverride {
    std::uint8_t level = 0;
    bool start_at = false;
    std::int32_t start = 0;
    std::optional<DocListLevel> replacement;
};

// Paragraphs name an override by its one-based place in the table, so the order of these records
// must be kept.
struct DocListOverride {
    std::int32_t lsid = 0;
    std::vector<DocLevelOverride> levels;
};

using Counters = std::array<std::optional<std::int64_t>, 9>;

std::string_view locate_papx_table(std::string_view wd, std::string_view table, std::uint64_t off,
                                   std::uint64_t count) {
    auto pair = fib_fc_lcb(off, count, wd, kFibPairPlcBtePapx);
    if (!pair.ok()) return {};
    auto [fc, lcb] = *pair;
    // The sum is taken in 64 bits, since two large 32-bit values could wrap round and pass the
    // test.
    if (static_cast<std::uint64_t>(fc) + lcb > table.size()) return {};
    return table.substr(fc, lcb);
}

// Gives everything from the block's start to the end of the table stream, not just lcb bytes,
// because the level records of the list definitions follow their block and are not counted in its
// length. The parsers must therefore find the end from the counts they read. A length of zero
// means that there is no such block.
std::string_view locate_to_end(std::string_view wd, std::string_view table, std::uint64_t off, std::uint64_t count,
                               std::uint64_t n) {
    auto pair = fib_fc_lcb(off, count, wd, n);
    if (!pair.ok()) return {};
    auto [fc, lcb] = *pair;
    if (fc > table.size() || lcb == 0) return {};
    return table.substr(fc);
}

// The first override record for the level decides. If it changes only the start value, the list's
// own definition still applies. Null comes back for a level that neither side defines; otherwise
// the pointer is into o or levels and lasts only as long as they do.
const DocListLevel* effective_level(const DocListOverride& o, const std::vector<DocListLevel>& levels,
                                    std::size_t l) {
    for (const auto& ov : o.levels) {
        if (ov.level == l) {
            if (ov.replacement) return &*ov.replacement;
            break;
        }
    }
    return l < levels.size() ? &levels[l] : nullptr;
}

// Gives the format names that format_list_number takes. Codes without a case are numbered in
// decimal; 23 and 255 are dealt with before a name is asked for.
const char* format_name(std::uint8_t nfc) {
    switch (nfc) {
        case 1: return "upperRoman";
        case 2: return "lowerRoman";
        case 3: return "upperLetter";
        case 4: return "lowerLetter";
        case 22: return "decimalZero";
        default: return "decimal";
    }
}

void append_utf8_as_utf16(std::u16string& out, std::string_view s);

}  // namespace

// Returns the level together with the bytes it takes, which is the only way to find the next
// record. After 28 fixed bytes come two blocks, whose lengths stand in bytes 24 and 25, then a
// 16-bit character count and the text. Blocks of 4 and 6 bytes and 3 characters make 28 + 10 + 2 +
// 6 = 46. A record that runs past the end gives none.
std::optional<std::pair<DocListLevel, std::uint64_t>> parse_doc_list_level(std::string_view bytes,
                                                                           std::uint64_t offset) {
    const std::uint64_t len = bytes.size();
    // The first test keeps offset + 28 from wrapping round to a small number that would pass the
    // second.
    if (offset > UINT64_MAX - 28 || offset + 28 > len) return std::nullopt;
    const auto o = static_cast<std::size_t>(offset);
    DocListLevel lvl;
    lvl.start = static_cast<std::int32_t>(le32(bytes, o));
    lvl.nfc = byte_at(bytes, o + 4);
    lvl.no_restart = (byte_at(bytes, o + 5) & 0x08) != 0;
    // Each byte is the one-based position of a placeholder in the number text, and a zero ends the
    // list. They are kept zero-based to match the index into number_text.
    for (std::size_t k = 0; k < 9; ++k) {
        std::uint8_t p = byte_at(bytes, o + 6 + k);
        if (p == 0) break;
        lvl.placeholders.push_back(static_cast<std::size_t>(p) - 1);
    }
    lvl.restart_limit = byte_at(bytes, o + 26);
    std::uint64_t pos = offset + 28 + byte_at(bytes, o + 24) + byte_at(bytes, o + 25);
    if (pos + 2 > len) return std::nullopt;
    std::uint64_t cch = le16(bytes, static_cast<std::size_t>(pos));
    pos += 2;
    if (pos + 2 * cch > len) return std::nullopt;
    for (std::uint64_t k = 0; k < cch; ++k) lvl.number_text.push_back(le16(bytes, static_cast<std::size_t>(pos + 2 * k)));
    pos += 2 * cch;
    return std::pair{std::move(lvl), pos - offset};
}

ParagraphLabels read_doc_paragraph_lists(std::string_view fib, std::string_view table, std::uint64_t fc_lcb_offset,
                                         std::uint64_t fc_lcb_count, const DocParagraphFormatting& formatting,
                                         const std::vector<ParagraphEnd>& ends,
                                         const std::vector<BreakMark>& breaks, std::uint64_t ccp_text) {
    ParagraphLabels labels;
    const std::vector<ParagraphListRun>& runs = formatting.list_runs;
    // Without list paragraphs there is nothing to label, so the tables are not parsed at all.
    if (runs.empty()) return labels;
    std::string_view lst = locate_to_end(fib, table, fc_lcb_offset, fc_lcb_count, kFibPairPlfLst);
    std::string_view lfo = locate_to_end(fib, table, fc_lcb_offset, fc_lcb_count, kFibPairPlfLfo);

    // A break that the paragraph formatting ends a paragraph at (LibreOffice
    // ends one at a section mark and at a column break) ends it here too; the
    // breaks are merged with the paragraph marks in text order.
    std::vector<ParagraphEnd> merged;
    if (!breaks.empty()) {
        merged.reserve(ends.size());
        std::size_t k = 0;
        for (const BreakMark& s : breaks) {
            // The binary search needs formatting.ends in ascending order. A break counts only if a
            // formatted paragraph ends right at the offset that follows it.
            if (!std::binary_search(formatting.ends.begin(), formatting.ends.end(), s.fc_next)) continue;
            while (k < ends.size() && ends[k].cp < s.cp) merged.push_back(ends[k++]);
            // With marks at 10 and 30 and a break at 20, the merged order is 10, 20, 30, so the
            // text from 21 on can have a label of its own.
            merged.push_back({s.cp, s.fc});
        }
        merged.insert(merged.end(), ends.begin() + static_cast<std::ptrdiff_t>(k), ends.end());
    }
    const std::vector<ParagraphEnd>& marks = breaks.empty() ? ends : merged;

    // List definitions.
    std::unordered_map<std::int32_t, std::vector<DocListLevel>> lists;
    if (lst.size() >= 2) {
        const std::uint64_t len = lst.size();
        std::uint64_t c_lst = le16(lst, 0);
        std::vector<std::pair<std::int32_t, int>> lstfs;
        for (std::uint64_t i = 0; i < c_lst; ++i) {
            std::uint64_t at = 2 + 28 * i;
            // A record needs its first 4 bytes and byte 26. A table cut short keeps the records
            // before the cut.
            if (at + 4 > len || at + 26 >= len) break;
            std::int32_t lsid = static_cast<std::int32_t>(le32(lst, static_cast<std::size_t>(at)));
            // The low bit marks a simple list, which has one level; other lists have nine.
            int count = (byte_at(lst, static_cast<std::size_t>(at + 26)) & 1) ? 1 : 9;
            lstfs.emplace_back(lsid, count);
        }
        // The levels of all lists follow the 28-byte records without an index, so they must be
        // parsed in record order. For three lists they begin at 2 + 84 = 86. If a level cannot be
        // parsed, pos stays there, so the lists after it get no levels and their paragraphs no
        // labels.
        std::uint64_t pos = 2 + 28 * static_cast<std::uint64_t>(lstfs.size());
        for (auto [lsid, count] : lstfs) {
            std::vector<DocListLevel> levels;
            for (int k = 0; k < count; ++k) {
                auto lvl = parse_doc_list_level(lst, pos);
                if (!lvl) break;
                pos += lvl->second;
                levels.push_back(std::move(lvl->first));
            }
            lists[lsid] = std::move(levels);
        }
    }

    // List overrides.
    std::vector<DocListOverride> overrides;
    if (lfo.size() >= 4) {
        const std::uint64_t len = lfo.size();
        std::uint64_t lfo_mac = le32(lfo, 0);
        std::vector<std::uint8_t> clfolvls;
        for (std::uint64_t j = 0; j < lfo_mac; ++j) {
            std::uint64_t at = 4 + 16 * j;
            if (at + 4 > len || at + 12 >= len) break;
            DocListOverride o;
            o.lsid = static_cast<std::int32_t>(le32(lfo, static_cast<std::size_t>(at)));
            overrides.push_back(std::move(o));
            clfolvls.push_back(byte_at(lfo, static_cast<std::size_t>(at + 12)));
        }
        // The level changes begin after the 16-byte records, at 36 for two overrides, and follow
        // the order of those records.
        std::uint64_t pos = 4 + 16 * static_cast<std::uint64_t>(overrides.size());
        for (std::size_t j = 0; j < overrides.size(); ++j) {
            // Each override's level changes are preceded by four bytes that are not used here.
            pos += 4;
            for (std::uint8_t k = 0; k < clfolvls[j]; ++k) {
                if (pos + 8 > len) break;
                DocLevelOverride ov;
                ov.start = static_cast<std::int32_t>(le32(lfo, static_cast<std::size_t>(pos)));
                // The low four bits give the level, 0x10 says that the start value applies and
                // 0x20 that a full level definition follows. Thus 0x31 means level 1 with both.
                std::uint32_t bits = le32(lfo, static_cast<std::size_t>(pos + 4));
                ov.level = static_cast<std::uint8_t>(bits & 0x0F);
                ov.start_at = (bits & 0x10) != 0;
                bool formatting = (bits & 0x20) != 0;
                if (formatting) {
                    auto lvl = parse_doc_list_level(lfo, pos + 8);
                    if (!lvl) {
                        pos += 8;
                        break;
                    }
                    ov.replacement = std::move(lvl->first);
                    pos += 8 + lvl->second;
                } else {
                    pos += 8;
                }
                overrides[j].levels.push_back(std::move(ov));
            }
        }
    }

    // Label the paragraphs.
    std::unordered_map<std::int32_t, Counters> counters;
    // The overrides already met. A start value set by an override applies to its first paragraph
    // only; later ones count on.
    std::unordered_set<std::int16_t> met;
    for (std::size_t m = 0; m < marks.size(); ++m) {
        const ParagraphEnd& mark = marks[m];
        if (mark.cp >= ccp_text) break;
        // The start comes from the previous mark, whether or not that paragraph was in a list:
        // after a mark at 14 the next paragraph starts at 15.
        const std::uint64_t para_start = m == 0 ? 0 : std::uint64_t{marks[m - 1].cp} + 1;
        // Finds the first run that starts beyond the mark, so the run before it is the only one
        // that can hold the mark. The runs must be sorted by fc_start, and fc_end lies outside its
        // run.
        auto it = std::upper_bound(runs.begin(), runs.end(), mark.fc,
                                   [](std::uint32_t v, const ParagraphListRun& r) { return v < r.fc_start; });
        if (it == runs.begin()) continue;
        const ParagraphListRun& run = *(it - 1);
        if (mark.fc >= run.fc_end) continue;
        // ilfo is one-based. A zero becomes -1 and then a huge unsigned value, so this one test
        // rejects it as well.
        if (static_cast<std::size_t>(run.ilfo - 1) >= overrides.size()) continue;
        const DocListOverride& o = overrides[static_cast<std::size_t>(run.ilfo - 1)];
        auto list_it = lists.find(o.lsid);
        if (list_it == lists.end() || list_it->second.empty()) continue;
        const std::vector<DocListLevel>& levels = list_it->second;
        const std::size_t level_count = levels.size();
        // A level deeper than the list defines falls back to its last one: level 3 in a one-level
        // list is treated as level 0.
        const std::size_t L = std::min<std::size_t>(run.ilvl, level_count - 1);
        const DocListLevel* E = effective_level(o, levels, L);
        Counters& ctr = counters[o.lsid];
        // A paragraph normally clears the counters of all deeper levels, so after 1.1 and 1.2 a
        // new 2 is followed by 2.1. A level with no_restart is cleared only by levels below its
        // restart_limit: a limit of 1 lets only level 0 clear it, and 0 lets none.
        for (std::size_t l = 0; l < level_count; ++l) {
            const DocListLevel* el = effective_level(o, levels, l);
            std::size_t threshold = (el && el->no_restart) ? el->restart_limit : l;
            if (L < threshold) ctr[l].reset();
        }
        bool first = met.insert(run.ilfo).second;
        const DocLevelOverride* first_override = nullptr;
        for (const auto& ov : o.levels)
            if (ov.level == L) {
                first_override = &ov;
                break;
            }
        std::int64_t number;
        // The override's start comes first, then the running count plus one, then the level's own
        // start. A list that has reached 2 and meets a new override starting at 5 goes on with 5
        // and 6.
        if (first && first_override && first_override->start_at) {
            number = first_override->start;
        } else if (ctr[L]) {
            // Counters wrap rather than overflow.
            number = static_cast<std::int64_t>(static_cast<std::uint64_t>(*ctr[L]) + 1);
        } else {
            number = E ? E->start : 0;
        }
        // Stored before the label is built, so a paragraph whose label turns out empty still
        // counts.
        ctr[L] = number;
        if (!E) continue;

        std::string label;
        // Bullets are shown as U+2022, whatever character the number text holds.
        if (E->nfc == 23) {
            label = "\xE2\x80\xA2";
        } else if (E->nfc == 255 && E->placeholders.empty() && E->number_text.empty()) {
            continue;
        } else {
            std::u16string buf;
            for (std::size_t idx = 0; idx < E->number_text.size(); ++idx) {
                char16_t u = E->number_text[idx];
                bool placeholder = std::find(E->placeholders.begin(), E->placeholders.end(), idx) != E->placeholders.end();
                if (!placeholder) {
                    buf.push_back(u);
                    continue;
                }
                // At a placeholder the code unit is not a character but the zero-based level whose
                // number goes there. With the text 0, '.', 1 and counters 2 and 3, the label is
                // "2.3" in decimal. Bullet and unnumbered levels add nothing, and a level not yet
                // counted shows its start value.
                std::size_t k = u;
                const DocListLevel* kl = effective_level(o, levels, k);
                if (!kl || kl->nfc == 23 || kl->nfc == 255) continue;
                std::int64_t value = (k < 9 && ctr[k]) ? *ctr[k] : kl->start;
                append_utf8_as_utf16(buf, format_list_number(format_name(kl->nfc), value));
            }
            label = utf16_to_utf8(buf);
        }
        if (trim_unicode_space(label).empty()) continue;
        labels[para_start] = std::move(label);
    }
    return labels;
}

// For callers that have not read the paragraph formatting. It is read here without cell marks and
// with an empty Data stream, so properties held in that stream play no part.
ParagraphLabels read_doc_paragraph_lists(std::string_view word_document, std::string_view table,
                                         std::uint64_t fc_lcb_offset, std::uint64_t fc_lcb_count,
                                         const std::vector<ParagraphEnd>& paragraph_ends,
                                         const std::vector<BreakMark>& breaks, std::uint64_t ccp_text) {
    const DocParagraphFormatting formatting = read_doc_paragraph_formatting(
        word_document, locate_papx_table(word_document, table, fc_lcb_offset, fc_lcb_count), false,
        [] { return std::string_view(); });
    return read_doc_paragraph_lists(word_document, table, fc_lcb_offset, fc_lcb_count, formatting, paragraph_ends,
                                    breaks, ccp_text);
}

namespace {
void append_utf8_as_utf16(std::u16string& out, std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 0;
        char32_t cp = utf8::decode_one(s, &len);
        s.remove_prefix(len);
        // Characters beyond U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
}
}  // namespace

}  // namespace kelo::text
