/*
 * Turns the piece table of a Word binary document into a DocText and decodes its characters on
 * demand. read_doc_text_pieces checks that the pieces lie in the stream, then scans the text once
 * to record paragraph ends, breaks and cell marks. decode_doc_chars later fetches a range by
 * character position. Both reach the stored bytes through decode_piece_chars, except that the scan
 * tests raw bytes where no formatting run applies. The run lookups are binary searches, so the run
 * table must arrive sorted by fc_first.
 */
#include "text_extract/legacy_doc/text_pieces.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "text_extract/cfb/compound_file.h"
#include "text_extract/cfb/utf16.h"
#include "text_extract/symbol_font.h"

namespace kelo::text {
namespace {

Error corrupted() { return err(std::string(kDocCorruptedSentence)); }

// Windows-1252 values of the bytes 0x80..0x9F that differ from Latin-1; 0 keeps the byte.
constexpr char16_t kCp1252High[32] = {
    0,      0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0, 0x0178,
};

// Characters decoded at a time.
constexpr std::size_t kDecodeBlock = 4096;

// A paragraph mark, a cell or row end, or a break: a line, page or column
// break, or a section mark.
bool is_mark(unsigned c) { return c == 0x0D || c == 0x07 || c == 0x0B || c == 0x0C || c == 0x0E; }

bool is_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDFFF; }
// Symbol font codes 0x20..0xFF shifted up by 0xF000, into the private use area.
bool is_private_symbol(char16_t c) { return c >= 0xF020 && c <= 0xF0FF; }

// The upper case of one BMP unit when it is exactly one BMP character.
std::optional<char16_t> single_upper(char16_t c) {
    UChar src[1] = {c};
    UChar dst[4];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToUpper(dst, 4, src, 1, "", &status);
    // The caller overwrites one unit with one unit, so a longer result is refused: the sharp s
    // becomes two letters, n is 2, and the character stays as stored. An overflow of dst counts as
    // a failure too.
    if (U_FAILURE(status) || n != 1 || is_surrogate(dst[0])) return std::nullopt;
    return static_cast<char16_t>(dst[0]);
}

}  // namespace

// In a symbol font both forms of a code lead to the same table entry: 0x41 and 0xF041 give index
// 0x21. Codes outside the two ranges are removed. In another font a code stands for itself, unless
// it is in the private range, where it has no known character.
char16_t map_doc_symbol_char(const CharRunTable& runs, std::uint16_t font, std::uint16_t code) {
    if (!runs.symbol_fonts.empty() && runs.symbol_fonts.count(font)) {
        std::uint32_t idx;
        if (code >= 0x20 && code <= 0xFF) idx = code - 0x20;
        else if (code >= 0xF020 && code <= 0xF0FF) idx = code - 0xF020;
        else return kRemovedChar;
        std::uint32_t v = SymbolFontTable[idx];
        // A zero entry has no character. 0xFFFF would be mistaken for kRemovedChar, and larger
        // values do not fit one 16-bit unit.
        if (v == 0 || v >= 0xFFFF) return kRemovedChar;
        return static_cast<char16_t>(v);
    }
    if (is_private_symbol(code)) return kRemovedChar;
    return code;
}

namespace {

// Decodes `n` characters stored from byte position `p0` (the bytes at `base`),
// with the formatting runs applied; the vertical positions are left out when
// `vpos_out` is null.
void decode_stored_chars(const CharRunTable& table, const unsigned char* base, std::uint64_t p0, bool compressed,
                         std::size_t n, char16_t* chars_out, std::uint8_t* vpos_out) {
    const auto& runs = table.runs;
    const std::uint64_t step = compressed ? 1 : 2;
    // Byte positions only grow, so the run lookup walks forward: `next_run`
    // is the first run that starts after the current position.
    std::size_t next_run = static_cast<std::size_t>(
        std::upper_bound(runs.begin(), runs.end(), p0,
                         [](std::uint64_t v, const CharRun& r) { return v < r.fc_first; }) -
        runs.begin());
    std::size_t i = 0;
    while (i < n) {
        const std::uint64_t p = p0 + step * i;
        while (next_run < runs.size() && runs[next_run].fc_first <= p) ++next_run;
        const CharRun* run = nullptr;
        // The candidate is the last run that starts at or before `p`. If it has already ended, no
        // run applies, even where an earlier and longer one still reaches over `p`. The scan in
        // read_doc_text_pieces follows the same rule, so both agree on what is formatted.
        if (next_run > 0 && p < runs[next_run - 1].fc_lim) run = &runs[next_run - 1];
        if (!run) {
            // No run applies before the next one starts.
            std::size_t m = n - i;
            if (next_run < runs.size()) {
                // Counts the characters that start before the next run, rounded up: with p = 100,
                // a run at 105 and two-byte characters, (5 + 1) / 2 = 3, for those at 100, 102 and
                // 104. The run starts after `p`, so the count is at least 1 and the loop moves on.
                const std::uint64_t until = (runs[next_run].fc_first - p + step - 1) / step;
                if (until < m) m = static_cast<std::size_t>(until);
            }
            if (vpos_out) std::memset(vpos_out + i, 0, m);
            if (compressed) {
                const unsigned char* b = base + i;
                for (std::size_t k = 0; k < m; ++k) {
                    const unsigned char v = b[k];
                    char16_t c = v;
                    if (v >= 0x80 && v <= 0x9F && kCp1252High[v - 0x80] != 0) c = kCp1252High[v - 0x80];
                    chars_out[i + k] = c;
                }
            } else {
                const unsigned char* b = base + 2 * i;
                char16_t* w = chars_out + i;
                if constexpr (std::endian::native == std::endian::little) {
                    // The stream stores two-byte characters low byte first, so on a little-endian
                    // machine the bytes are already in place. Copying them also avoids reading
                    // through a pointer that may not be aligned.
                    std::memcpy(w, b, 2 * m);
                } else {
                    for (std::size_t k = 0; k < m; ++k) w[k] = static_cast<char16_t>(b[2 * k] | (b[2 * k + 1] << 8));
                }
                for (std::size_t k = 0; k < m; ++k) {
                    const char16_t c = w[k];
                    // The subtraction wraps in 16 bits, so one comparison covers the whole private
                    // range: 0xF020 gives 0 and 0xF0FF gives 0xDF, while 0x0041 gives 0x1021 and
                    // is kept.
                    w[k] = static_cast<char16_t>(c - 0xF020) <= 0xDF ? kRemovedChar : c;
                }
            }
            i += m;
            continue;
        }
        // A byte of a one-byte piece stands for its Windows-1252 character,
        // which then takes its run's formatting as in a two-byte piece.
        char16_t c;
        if (compressed) {
            std::uint8_t b = base[i];
            c = b;
            if (b >= 0x80 && b <= 0x9F && kCp1252High[b - 0x80] != 0) c = kCp1252High[b - 0x80];
        } else {
            c = static_cast<char16_t>(base[2 * i] | (base[2 * i + 1] << 8));
        }
        bool removed = false;
        // These three codes bypass the formatting, so they stay in the text even inside a deleted
        // or hidden run.
        if (c != 0x13 && c != 0x14 && c != 0x15) {
            bool done = false;
            // The first matching rule wins: deletion and hiding come before a symbol, a symbol
            // before the font, and the font before capitals. A run that is both hidden and a
            // symbol therefore yields nothing.
            if (run->deleted || run->hidden) {
                removed = true;
                done = true;
            } else if (run->has_symbol) {
                // The symbol comes from the run's properties, so the stored character is replaced
                // whatever it was.
                c = map_doc_symbol_char(table, run->symbol_font, run->symbol_char);
                done = true;
            } else if (run->has_ascii_font && !table.symbol_fonts.empty() && table.symbol_fonts.count(run->ascii_font) &&
                       ((c >= 0x20 && c <= 0xFF) || is_private_symbol(c))) {
                c = map_doc_symbol_char(table, run->ascii_font, c);
                done = true;
            } else if (run->caps && !is_surrogate(c)) {
                if (auto up = single_upper(c)) {
                    c = *up;
                    done = true;
                }
            }
            if (!done && is_private_symbol(c)) removed = true;
        }
        chars_out[i] = removed ? kRemovedChar : c;
        // A removed character keeps its slot and its position value, so both output arrays stay
        // aligned with the character positions.
        if (vpos_out) vpos_out[i] = run->vertical_position;
        ++i;
    }
}

// Decodes characters [first, first + n) of one piece (inside it).
void decode_piece_chars(const DocText& text, const DocTextPiece& piece, std::uint64_t first, std::size_t n,
                        std::string& scratch, char16_t* chars, std::uint8_t* vpos) {
    const std::uint64_t step = piece.compressed ? 1 : 2;
    // Converts a character index in the piece to a stream byte: with start 0x200, character 10 is
    // at 0x20A in a one-byte piece and at 0x214 in a two-byte piece.
    const std::uint64_t p0 = piece.start + step * first;
    std::string_view bytes = text.stream.slice(p0, static_cast<std::size_t>(step * n), scratch);
    decode_stored_chars(text.runs, reinterpret_cast<const unsigned char*>(bytes.data()), p0, piece.compressed, n,
                        chars, vpos);
}

}  // namespace

// Fails with the corrupted-document error on a malformed table, and does so before a piece is
// decoded. A table with no pieces is valid and gives an empty text.
Result<DocText> read_doc_text_pieces(const SegmentedBytes& wd, std::string_view clx, CharRunTable runs) {
    if (clx.empty()) return corrupted();
    std::size_t pos = 0;
    // Blocks tagged 0x01 may come before the table. They hold a tag byte, a signed 16-bit length
    // and that many bytes, and are skipped; a negative length, or one that leaves nothing behind
    // it, is an error.
    while (pos < clx.size() && byte_at(clx, pos) == 0x01) {
        if (clx.size() - pos < 3) return corrupted();
        auto cb = static_cast<std::int16_t>(le16(clx, pos + 1));
        if (cb < 0) return corrupted();
        pos += 3 + static_cast<std::size_t>(cb);
        if (pos >= clx.size()) return corrupted();
    }
    if (pos >= clx.size() || byte_at(clx, pos) != 0x02) return corrupted();
    if (clx.size() - pos < 5) return corrupted();
    std::uint64_t lcb = le32(clx, pos + 1);
    // The table holds n + 1 bounds of 4 bytes and then n descriptors of 8, so its length is 4 +
    // 12n. A length of 28 gives n = 2, with bounds at 0, 4 and 8 and descriptors at 12 and 20. The
    // test for 5 remaining bytes above keeps the subtraction from wrapping.
    if (lcb > clx.size() - pos - 5 || lcb < 4 || (lcb - 4) % 12 != 0) return corrupted();
    std::string_view plc = clx.substr(pos + 5, static_cast<std::size_t>(lcb));
    const std::size_t n = static_cast<std::size_t>((lcb - 4) / 12);

    // The pieces may not claim more characters than the stream can hold:
    // every character takes at least one byte of it.
    std::uint64_t claimed = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t a = le32(plc, 4 * k), b = le32(plc, 4 * (k + 1));
        if (b < a) return corrupted();
        claimed += b - a;
        // Pieces may overlap in the stream, so the bounds test of a single piece further down does
        // not limit their total. This sum does, and with it the work of the scan.
        if (claimed > wd.size()) return corrupted();
    }

    DocText out;
    out.stream = wd;
    out.runs = std::move(runs);
    std::uint64_t written = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t cp_start = le32(plc, 4 * k), cp_end = le32(plc, 4 * (k + 1));
        // Neighbouring pieces share a bound, so in effect this rejects a table whose first bound
        // is not 0.
        if (cp_end < cp_start || cp_start != written) return corrupted();
        // The position field starts 2 bytes into the descriptor: with n = 2, that of piece 1 is at
        // 12 + 8 + 2 = 22.
        std::uint32_t fcc = le32(plc, 4 * (n + 1) + 8 * k + 2);
        bool compressed = (fcc & 0x40000000u) != 0;
        std::uint64_t fc = fcc & 0x3FFFFFFFu;
        std::uint64_t count = cp_end - cp_start;
        // With bit 30 set the low 30 bits hold twice the byte position: 0x40000800 means one-byte
        // characters from 0x400, while 0x800 means two-byte characters from 0x800.
        std::uint64_t start = compressed ? fc / 2 : fc;
        std::uint64_t bytes = compressed ? count : 2 * count;
        if (start > wd.size() || bytes > wd.size() - start) return corrupted();
        // Empty pieces are dropped, so the kept ones have strictly rising positions and at least
        // one character.
        if (count > 0) out.pieces.push_back({cp_start, count, start, compressed});
        written += count;
    }
    // The pieces' counts add up to `claimed`.
    out.length = written;

    // The paragraph marks, cell ends and breaks that the formatting leaves in
    // place. Where no run applies, a stored 0x0D, 0x07, 0x0B, 0x0C or 0x0E is
    // one as it stands.
    char16_t chars[kDecodeBlock];
    std::string scratch;
    const auto& run_list = out.runs.runs;
    for (const DocTextPiece& piece : out.pieces) {
        const std::uint64_t step = piece.compressed ? 1 : 2;
        for (std::uint64_t first = 0; first < piece.count; first += kDecodeBlock) {
            const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodeBlock, piece.count - first));
            const std::uint64_t p0 = piece.start + step * first;
            // Records the mark at index `i` of the block. In a two-byte piece with cp 100 and
            // start 0x800, index 5 of the first block is character 105 at byte 0x80A, and a break
            // there has fc_next 0x80C. Pieces and blocks are visited in order, so both lists come
            // out sorted by cp.
            auto mark = [&](std::size_t i, unsigned c) {
                const auto cp = static_cast<std::uint32_t>(piece.cp + first + i);
                const auto fc = static_cast<std::uint32_t>(p0 + step * i);
                out.cell_marks = out.cell_marks || c == 0x07;
                if (c == 0x0D || c == 0x07) out.paragraph_ends.push_back({cp, fc});
                else out.breaks.push_back({cp, fc, static_cast<std::uint32_t>(fc + step)});
            };
            const std::size_t next_run = static_cast<std::size_t>(
                std::upper_bound(run_list.begin(), run_list.end(), p0,
                                 [](std::uint64_t v, const CharRun& r) { return v < r.fc_first; }) -
                run_list.begin());
            // True when the last run starting at or before the block has ended by then and the
            // next one starts past the block's last character. The stored bytes then decide alone,
            // and decoding can be skipped.
            const bool runless = (next_run == 0 || run_list[next_run - 1].fc_lim <= p0) &&
                                 (next_run == run_list.size() || run_list[next_run].fc_first > p0 + step * (m - 1));
            if (runless) {
                std::string_view bytes = out.stream.slice(p0, static_cast<std::size_t>(step * m), scratch);
                const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
                if (piece.compressed) {
                    // The mark codes lie below 0x80, where the Windows-1252 mapping changes
                    // nothing, so raw bytes can be tested.
                    for (std::size_t i = 0; i < m; ++i)
                        if (is_mark(b[i])) mark(i, b[i]);
                } else {
                    std::size_t i = 0;
                    // Groups without a mark are passed over whole.
                    constexpr std::size_t kGroup = 32;
                    for (; i + kGroup <= m; i += kGroup) {
                        unsigned hit = 0;
                        for (std::size_t k = 0; k < kGroup; ++k) {
                            const unsigned c = b[2 * (i + k)] | (b[2 * (i + k) + 1] << 8);
                            hit |= static_cast<unsigned>(is_mark(c));
                        }
                        if (hit == 0) continue;
                        // The high byte must be zero: 0x070D has the low byte of a paragraph mark
                        // but is another character.
                        for (std::size_t k = i; k < i + kGroup; ++k)
                            if (is_mark(b[2 * k]) && b[2 * k + 1] == 0) mark(k, b[2 * k]);
                    }
                    for (; i < m; ++i)
                        if (is_mark(b[2 * i]) && b[2 * i + 1] == 0) mark(i, b[2 * i]);
                }
                continue;
            }
            // Some run touches this block, so marks are sought in the formatted text. A deleted or
            // hidden mark comes out as kRemovedChar and is not recorded, which joins the text on
            // its two sides.
            decode_piece_chars(out, piece, first, m, scratch, chars, nullptr);
            for (std::size_t i = 0; i < m; ++i)
                if (is_mark(chars[i])) mark(i, chars[i]);
        }
    }
    return out;
}

// Both output arrays need room for `n` entries. Unlike in the block decoders, `vertical_positions`
// may not be null here, because it is advanced from piece to piece.
void decode_doc_chars(const DocText& text, std::uint64_t cp, std::size_t n, char16_t* chars,
                      std::uint8_t* vertical_positions) {
    if (n == 0) return;
    auto it = std::upper_bound(text.pieces.begin(), text.pieces.end(), cp,
                               [](std::uint64_t v, const DocTextPiece& p) { return v < p.cp; });
    // Finds the last piece that starts at or before `cp`: with pieces at 0, 50 and 120, cp 60
    // gives index 1 and `first` 10. The first piece starts at 0, so for a position inside the text
    // the index does not drop below zero.
    std::size_t k = static_cast<std::size_t>(it - text.pieces.begin()) - 1;
    std::string scratch;
    while (n > 0) {
        const DocTextPiece& piece = text.pieces[k];
        const std::uint64_t first = cp - piece.cp;
        const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece.count - first));
        decode_piece_chars(text, piece, first, m, scratch, chars, vertical_positions);
        chars += m;
        vertical_positions += m;
        cp += m;
        n -= m;
        // The pieces have no gaps, so `cp` now equals the start of the next piece and its `first`
        // will be 0.
        ++k;
    }
}

// Hands out consecutive ranges of the text, moving `position` by the full count even where the
// range is cut short. With 100 characters, position 90 and count 30 the range is [90, 100) and
// position becomes 120, so the next range is empty.
DocTextRange next_subdocument_range(std::uint64_t& position, const DocText& text, std::uint64_t count) {
    const std::uint64_t len = text.length;
    std::uint64_t start = std::min(position, len);
    std::uint64_t end = count > len ? len : std::min(position > UINT64_MAX - count ? len : position + count, len);
    // Stops at the largest value instead of wrapping, since a wrapped position would make later
    // ranges start again near the beginning.
    position = position > UINT64_MAX - count ? UINT64_MAX : position + count;
    if (end < start) end = start;
    DocTextRange r;
    // The range points to `text`, which must outlive it and stay in place.
    r.text = &text;
    r.begin = start;
    r.end = end;
    return r;
}

}  // namespace kelo::text
