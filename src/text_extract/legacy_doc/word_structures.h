// Word 97-2003 binary structures: the File Information Block, its fc/lcb
// pairs, table-stream blocks and the character formatting pages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/result.h"
#include "text_extract/cfb/segmented_bytes.h"
#include "text_extract/cfb/utf16.h"

namespace kelo::text {

struct WordFib {
    std::vector<std::uint64_t> lw_values;  // FibRgLw, negatives as 0
    std::uint64_t fc_lcb_offset = 0;       // where FibRgFcLcb begins
    std::uint64_t fc_lcb_count = 0;        // cbRgFcLcb
};

struct CharRun {
    std::uint32_t fc_first = 0;
    std::uint32_t fc_lim = 0;
    bool has_symbol = false;
    std::uint16_t symbol_font = 0;
    std::uint16_t symbol_char = 0;
    bool has_ascii_font = false;
    std::uint16_t ascii_font = 0;
    bool deleted = false;
    bool hidden = false;
    bool caps = false;
    std::uint8_t vertical_position = 0;
};

struct CharRunTable {
    std::vector<CharRun> runs;  // stably sorted by fc_first
    std::unordered_set<std::uint16_t> symbol_fonts;
};

// FIB indices the readers use.
inline constexpr std::size_t kFibLwCcpText = 3;
inline constexpr std::size_t kFibPairPlcBteChpx = 12;
inline constexpr std::size_t kFibPairPlcBtePapx = 13;
inline constexpr std::size_t kFibPairSttbfFfn = 15;
inline constexpr std::size_t kFibPairClx = 33;
inline constexpr std::size_t kFibPairPlfLst = 73;
inline constexpr std::size_t kFibPairPlfLfo = 74;

inline constexpr std::uint16_t kFibFlagEncrypted = 0x0100;
inline constexpr std::uint16_t kFibFlagWhichTblStm = 0x0200;

Result<std::uint16_t> read_fib_flags(std::string_view word_document);
Result<WordFib> parse_word_fib(std::string_view word_document);
Result<std::pair<std::uint32_t, std::uint32_t>> fib_fc_lcb(std::uint64_t fc_lcb_offset, std::uint64_t fc_lcb_count,
                                                           std::string_view word_document, std::uint64_t n);
Result<std::string_view> table_stream_slice(std::string_view table, std::uint32_t fc, std::uint32_t lcb);

// The operand size of a sprm (code's top three bits), for the fixed sizes.
// Returns -1 for the variable size (spra 6).
constexpr int sprm_fixed_operand_size(std::uint16_t sprm) {
    switch (sprm >> 13) {
        case 0: case 1: return 1;
        case 2: case 4: case 5: return 2;
        case 3: return 4;
        case 7: return 3;
        default: return -1;
    }
}

// Calls visit(sprm, operand) for each property of a grpprl, in order, and
// stops at the first whose operand does not lie whole inside it. With
// long_table_defs (paragraph properties) sprm 0xD608 gives its operand size
// in two bytes. A template, since every property of every paragraph and run
// goes through it.
template <class Visit>
void for_each_sprm(std::string_view grpprl, bool long_table_defs, Visit&& visit) {
    std::size_t pos = 0;
    while (grpprl.size() - pos >= 2) {
        const std::uint16_t sprm = le16(grpprl, pos);
        pos += 2;
        std::size_t size;
        const int fixed = sprm_fixed_operand_size(sprm);
        if (fixed >= 0) {
            size = static_cast<std::size_t>(fixed);
        } else if (long_table_defs && sprm == 0xD608) {
            if (grpprl.size() - pos < 2) return;
            size = static_cast<std::size_t>(le16(grpprl, pos)) + 1;
        } else {
            if (pos >= grpprl.size()) return;
            size = static_cast<std::size_t>(byte_at(grpprl, pos)) + 1;
        }
        if (size > grpprl.size() - pos) return;
        visit(sprm, grpprl.substr(pos, size));
        pos += size;
    }
}

// Calls read(page) for each 512-byte formatting page a bin table (character
// or paragraph) names, in the table's order. A page named again, or lying past
// the end of the stream, is passed over; a table of the wrong length names none.
void for_each_formatting_page(const SegmentedBytes& word_document, std::string_view bin_table,
                              const std::function<void(std::string_view page)>& read);

// Calls visit(fc_first, fc_lim, grpprl) for each paragraph of a paragraph
// formatting page (a PAPX FKP), in page order: the stream bytes
// [fc_first, fc_lim) that the paragraph covers and its properties past the
// style index, empty when it has none or they do not lie inside the page. A
// page whose run count does not fit it holds no paragraphs. A template, as
// for_each_sprm.
template <class Visit>
void for_each_papx_paragraph(std::string_view page, Visit&& visit) {
    constexpr std::size_t kPageSize = 512;
    const std::size_t crun = byte_at(page, 511);
    if (crun == 0 || 4 * (crun + 1) + 13 * crun > 511) return;
    const std::size_t bx = 4 * (crun + 1);
    for (std::size_t l = 0; l < crun; ++l) {
        const std::uint32_t a = le32(page, 4 * l), b = le32(page, 4 * (l + 1));
        std::string_view grpprl;
        // The PAPX: a count of 16-bit words (or 0 and a count of them in the
        // next byte), the style index, then the properties.
        const std::size_t at = 2 * static_cast<std::size_t>(byte_at(page, bx + 13 * l));
        if (at != 0 && at < kPageSize) {
            const std::size_t cb = byte_at(page, at);
            std::size_t grp_start = at + 1, grp_len = 0;
            if (cb != 0) {
                grp_len = 2 * cb - 1;
            } else if (at + 1 < kPageSize) {
                grp_start = at + 2;
                grp_len = 2 * static_cast<std::size_t>(byte_at(page, at + 1));
            }
            if (grp_len >= 4 && grp_start + grp_len <= kPageSize) grpprl = page.substr(grp_start + 2, grp_len - 2);
        }
        visit(a, b, grpprl);
    }
}

CharRunTable read_doc_char_runs(const SegmentedBytes& word_document, std::string_view plc_bte_chpx,
                                std::string_view sttbf_ffn);

}  // namespace kelo::text
