/*
 * Reads the header fields, stream locations and character formatting that the text readers of Word
 * 97-2003 files need. parse_word_fib finds the list of position and length pairs, fib_fc_lcb picks
 * a pair from it, and table_stream_slice turns a pair into bytes. From such bytes
 * read_doc_char_runs builds the sorted run table and the set of symbol fonts. The header functions
 * fail on data that does not fit, while the formatting readers pass over bad entries and keep the
 * rest.
 */
#include "text_extract/legacy_doc/word_structures.h"

#include <algorithm>

#include "text_extract/cfb/compound_file.h"
#include "text_extract/cfb/utf16.h"
#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {
namespace {

Error corrupted() { return err(std::string(kDocCorruptedSentence)); }

constexpr std::size_t kFkpSize = 512;

// A later property of the same code overrides an earlier one. The on/off properties ignore the top
// bit, so 1 and 0x81 switch on while 0 and 0x80 switch off. Operands need no length check, as
// for_each_sprm passes them whole: 0x6A09 has 3 in its top three bits, which means 4 bytes, enough
// for font and character.
void read_chpx_sprms(std::string_view grpprl, CharRun& run) {
    for_each_sprm(grpprl, false, [&](std::uint16_t sprm, std::string_view op) {
        switch (sprm) {
            case 0x0800: run.deleted = (byte_at(op, 0) & 0x7F) == 1; break;
            case 0x083B: run.caps = (byte_at(op, 0) & 0x7F) == 1; break;
            case 0x083C: run.hidden = (byte_at(op, 0) & 0x7F) == 1; break;
            case 0x2A48: run.vertical_position = byte_at(op, 0); break;
            case 0x4A4F:
                run.has_ascii_font = true;
                run.ascii_font = le16(op, 0);
                break;
            case 0x6A09:
                run.has_symbol = true;
                run.symbol_font = le16(op, 0);
                run.symbol_char = le16(op, 2);
                break;
            default: break;
        }
    });
}

void read_chpx_page(std::string_view page, std::vector<CharRun>& out) {
    std::size_t crun = byte_at(page, 511);
    // The page holds crun + 1 bounds of 4 bytes, then crun offsets of one byte, and the count in
    // its last byte. At most 101 runs fit, taking 509 bytes; a larger count makes the page
    // unusable.
    if (crun == 0 || 5 * crun + 4 >= kFkpSize) return;
    const std::size_t rgb = 4 * (crun + 1);
    for (std::size_t j = 0; j < crun; ++j) {
        std::size_t b = byte_at(page, rgb + j);
        if (b == 0) continue;
        // Offsets count two-byte units, so 0x80 points to byte 256. Offset 0 means the run has no
        // properties of its own.
        std::size_t at = 2 * b;
        if (at >= kFkpSize) continue;
        std::size_t cb = byte_at(page, at);
        if (at + 1 + cb > kFkpSize) continue;
        CharRun run;
        run.fc_first = le32(page, 4 * j);
        run.fc_lim = le32(page, 4 * (j + 1));
        if (cb >= 2) read_chpx_sprms(page.substr(at + 1, cb), run);
        bool any = run.deleted || run.hidden || run.caps || run.has_symbol || run.has_ascii_font ||
                   run.vertical_position != 0;
        // Runs without an effect are left out, so plain text shows up as gaps between runs, which
        // the decoder handles in bulk.
        if (run.fc_lim > run.fc_first && any) out.push_back(run);
    }
}

// Runs refer to a font by its index in this table, so the other fonts are counted as well. A
// truncated entry ends the reading, and the fonts found before it are kept.
void read_symbol_fonts(std::string_view ffn, std::unordered_set<std::uint16_t>& out) {
    if (ffn.size() < 2) return;
    std::uint16_t c_data = le16(ffn, 0);
    std::size_t pos = 4;
    for (std::uint32_t i = 0; i < c_data; ++i) {
        if (pos >= ffn.size()) return;
        std::size_t l = byte_at(ffn, pos);
        if (pos + 1 + l > ffn.size()) return;
        std::u16string name;
        if (l >= 41) {
            // The length excludes its own byte, and the name starts 40 bytes into the entry. A
            // length of 53 leaves (53 - 39) / 2 = 7 units, enough for a six-letter name and its
            // closing zero.
            std::size_t units = (l - 39) / 2;
            for (std::size_t k = 0; k < units; ++k) {
                std::size_t at = pos + 40 + 2 * k;
                if (at + 2 > ffn.size()) break;
                char16_t u = le16(ffn, at);
                // The name ends at the first zero; what follows it in the entry is ignored.
                if (u == 0) break;
                name.push_back(u);
            }
        }
        std::string utf8 = utf16_to_utf8(name);
        std::string_view t = trim_unicode_space(utf8);
        if (t.size() == 6) {
            std::string lower(t);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (lower == "symbol") out.insert(static_cast<std::uint16_t>(i));
        }
        pos += 1 + l;
    }
}

}  // namespace

Result<std::uint16_t> read_fib_flags(std::string_view wd) {
    if (wd.size() <= 11) return corrupted();
    return le16(wd, 10);
}

// The header is a chain of counted arrays, so the place of one part depends on the counts before
// it. With csw 14 and cslw 22, cslw is at 62, the values start at 64, the pair count is at 152 and
// the pairs start at 154.
Result<WordFib> parse_word_fib(std::string_view wd) {
    const std::uint64_t len = wd.size();
    if (len < 34) return corrupted();
    std::uint64_t csw = le16(wd, 32);
    if (36 + 2 * csw > len) return corrupted();
    std::uint64_t cslw = le16(wd, static_cast<std::size_t>(34 + 2 * csw));
    if (cslw < 10) return corrupted();
    if (40 + 2 * csw > len) return corrupted();
    WordFib fib;
    const std::uint64_t lw_at = 36 + 2 * csw;
    for (std::uint64_t i = 0; i < cslw; ++i) {
        std::uint64_t at = lw_at + 4 * i;
        if (at + 4 > len) return corrupted();
        auto v = static_cast<std::int32_t>(le32(wd, static_cast<std::size_t>(at)));
        fib.lw_values.push_back(v > 0 ? static_cast<std::uint64_t>(v) : 0);
    }
    std::uint64_t count_at = lw_at + 4 * cslw;
    if (count_at + 2 > len) return corrupted();
    fib.fc_lcb_count = le16(wd, static_cast<std::size_t>(count_at));
    // Pair 33 locates the piece table, without which no text can be read.
    if (fib.fc_lcb_count <= 33) return corrupted();
    fib.fc_lcb_offset = count_at + 2;
    return fib;
}

// Returns pair `n` as position and length: with the pairs at 154, pair 33 is at 154 + 264 = 418.
// The tests before the additions keep a huge offset or index from wrapping into the stream.
Result<std::pair<std::uint32_t, std::uint32_t>> fib_fc_lcb(std::uint64_t fc_lcb_offset, std::uint64_t fc_lcb_count,
                                                           std::string_view wd, std::uint64_t n) {
    if (n >= fc_lcb_count) return corrupted();
    if (n > (UINT64_MAX - fc_lcb_offset) / 8) return corrupted();
    std::uint64_t at = fc_lcb_offset + 8 * n;
    if (at > UINT64_MAX - 8 || at + 8 > wd.size()) return corrupted();
    return std::pair{le32(wd, static_cast<std::size_t>(at)), le32(wd, static_cast<std::size_t>(at + 4))};
}

Result<std::string_view> table_stream_slice(std::string_view table, std::uint32_t fc, std::uint32_t lcb) {
    // Added in 64 bits, because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 and pass the test.
    std::uint64_t end = static_cast<std::uint64_t>(fc) + lcb;
    if (end > table.size()) return corrupted();
    return table.substr(fc, lcb);
}

void for_each_formatting_page(const SegmentedBytes& wd, std::string_view plc,
                              const std::function<void(std::string_view page)>& read) {
    if (plc.size() < 4 || (plc.size() - 4) % 8 != 0) return;
    const std::size_t n = (plc.size() - 4) / 8;
    // One flag for each page of the stream.
    std::vector<bool> pages_read(static_cast<std::size_t>(wd.size() / kFkpSize));
    std::string scratch;
    for (std::size_t k = 0; k < n; ++k) {
        // Page numbers follow the n + 1 bounds: a 20-byte table has n = 2 and its numbers at 12
        // and 16. The low 22 bits count in pages of 512 bytes.
        std::uint32_t pn = le32(plc, 4 * (n + 1) + 4 * k) & 0x3FFFFF;
        std::uint64_t off = static_cast<std::uint64_t>(pn) * kFkpSize;
        if (off + kFkpSize > wd.size()) continue;
        // The test above proves that the page is whole, so `pn` is a valid index here. Reading a
        // page twice would add its runs twice.
        if (pages_read[pn]) continue;
        pages_read[pn] = true;
        read(wd.slice(off, kFkpSize, scratch));
    }
}

CharRunTable read_doc_char_runs(const SegmentedBytes& wd, std::string_view plc, std::string_view ffn) {
    CharRunTable table;
    if (plc.size() >= 4 && (plc.size() - 4) % 8 == 0) {
        for_each_formatting_page(wd, plc, [&](std::string_view page) { read_chpx_page(page, table.runs); });
        // The decoder's binary searches need this order. The sort is stable, so among runs with
        // the same start the one read last stays last, and that is the one the lookup picks.
        std::stable_sort(table.runs.begin(), table.runs.end(),
                         [](const CharRun& a, const CharRun& b) { return a.fc_first < b.fc_first; });
    }
    read_symbol_fonts(ffn, table.symbol_fonts);
    return table;
}

}  // namespace kelo::text
