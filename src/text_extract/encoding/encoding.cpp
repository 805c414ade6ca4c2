/*
 * Decodes bytes in a legacy or Unicode encoding to UTF-8 or UTF-16, and maps Windows code page
 * numbers to encodings. The public functions wrap the output string in a sink, run_decoder picks a
 * decoder from the enum value, and that decoder pushes code points and ready-made runs into the
 * sink. Malformed input does not stop a decoder: it writes U+FFFD, goes on, and reports the error
 * in its bool result. The enum order is shared state in effect, since its values index both the
 * generated single-byte tables and the name list. UTF-8 output is buffered, so the string is
 * complete only once its sink has been destroyed.
 */
#include "support/utf8.h"
#include "text_extract/encoding/encoding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "text_extract/encoding_tables.inc"

namespace kelo::text::encoding {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Large outputs are written once from front to back; on Linux, huge pages
// spare most of the page faults that dominate the cost of filling them.
void prefer_huge_pages(char* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    // The start is rounded up and the end rounded down to 2 MiB, so the advice covers just whole
    // huge pages inside the buffer. From 4 MiB upwards at least one such page fits wherever the
    // buffer starts. The result of madvise is ignored because the call is a hint and the output
    // does not depend on it.
    if (size < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// Collects UTF-8 output. Characters are written into a small buffer that is
// appended to the string in pieces; the string's capacity is reserved up front
// from a bound on the output, so it is neither zero-filled nor moved.
class Utf8Sink {
public:
    // The bound counts the bytes to be added, on top of what the string already holds. A bound
    // that is too small costs a reallocation but loses nothing, since flush appends normally. The
    // huge-page advice must follow reserve, which may move the storage.
    Utf8Sink(std::string& out, std::size_t bound) : out_(out) {
        out_.reserve(out_.size() + bound);
        prefer_huge_pages(out_.data(), out_.capacity());
    }
    // A copy would hold the same pending bytes and append them to the string a second time.
    Utf8Sink(const Utf8Sink&) = delete;
    // The last piece reaches the string here, so callers end the sink's scope before they read or
    // return the string.
    ~Utf8Sink() { flush(); }

    // Room for at least n more bytes (n at most kBuffer).
    void room(std::size_t n) {
        // A flush empties the whole buffer, which is why any n up to kBuffer fits afterwards.
        if (kBuffer - used_ < n) flush();
    }
    void put(char32_t cp) {
        // Four bytes is the longest form, so one check covers every branch. U+20AC, for example,
        // takes the three-byte branch and becomes E2 82 AC. Surrogates and values above 0x10FFFF
        // are not checked for here; the UTF-16 readers replace unpaired surrogates before calling.
        room(4);
        char* p = buf_ + used_;
        if (cp < 0x80) {
            p[0] = static_cast<char>(cp);
            used_ += 1;
        } else if (cp < 0x800) {
            p[0] = static_cast<char>(0xC0 | (cp >> 6));
            p[1] = static_cast<char>(0x80 | (cp & 0x3F));
            used_ += 2;
        } else if (cp < 0x10000) {
            p[0] = static_cast<char>(0xE0 | (cp >> 12));
            p[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            p[2] = static_cast<char>(0x80 | (cp & 0x3F));
            used_ += 3;
        } else {
            p[0] = static_cast<char>(0xF0 | (cp >> 18));
            p[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            p[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            p[3] = static_cast<char>(0x80 | (cp & 0x3F));
            used_ += 4;
        }
    }
    // Both sinks offer put, put_ascii and put_utf8, which is what lets one decoder template serve
    // either output. ASCII is already UTF-8, so nothing differs here.
    void put_ascii(const char* q, std::size_t n) { put_utf8(q, n); }
    void put_utf8(const char* q, std::size_t n) {
        if (n <= 64) {
            room(n);
            std::memcpy(buf_ + used_, q, n);
            used_ += n;
        } else {
            // Long runs skip the buffer and are copied once. The pending bytes have to go out
            // first, or the run would land ahead of text decoded before it.
            flush();
            out_.append(q, n);
        }
    }
    // Four bytes of which the first `len` count; needs room(4) first.
    void put_packed(const char (&bytes)[4], std::size_t len) {
        // All four bytes are copied whatever the length, which keeps the copy a fixed size. The
        // surplus lies beyond used_ and is overwritten by the next write or never flushed; it is
        // also why room(4) is needed even for a two-byte character.
        std::memcpy(buf_ + used_, bytes, 4);
        used_ += len;
    }

private:
    static constexpr std::size_t kBuffer = 16384;
    void flush() {
        out_.append(buf_, used_);
        used_ = 0;
    }
    std::string& out_;
    std::size_t used_ = 0;
    // The buffer is part of the object, so a sink declared as a local takes over 16 KiB of stack.
    char buf_[kBuffer];
};

// Collects UTF-16 output.
struct Utf16Sink {
    std::u16string& out;
    void put(char32_t cp) {
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // Beyond U+FFFF the value is split into two ten-bit halves. U+1F600 leaves 0xF600,
            // whose upper bits 0x3D give the lead D83D and whose lower bits 0x200 give the trail
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        }
    }
    void put_ascii(const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(p[i])));
    }
    void put_utf8(const char* p, std::size_t n);
};

inline bool is_ascii(unsigned b) { return b < 0x80; }

// Length of the run of ASCII bytes at the start of [p, end).
std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
    // Eight bytes are tested at once: the mask keeps the top bit of each, and one set bit means a
    // non-ASCII byte somewhere in the word. The byte loop below then finds its exact place, and
    // also handles a tail shorter than eight. The memcpy allows any alignment.
    while (end - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        if (w & 0x8080808080808080ULL) break;
        q += 8;
    }
    while (q < end && *q < 0x80) ++q;
    return static_cast<std::size_t>(q - p);
}

// The UTF-8 decoder: every maximal invalid subpart becomes one U+FFFD.
// Well-formed runs are handed to the sink as they are.
template <class Sink>
bool decode_utf8(std::string_view bytes, Sink& sink) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    std::size_t i = 0;
    std::size_t run = 0;  // start of the pending well-formed run
    while (i < n) {
        // At the top of the loop the bytes from run to i are well formed but not yet handed over.
        // They go to the sink when an error interrupts them or the input ends, so clean text is
        // passed on in one piece.
        const unsigned b0 = s[i];
        if (b0 < 0x80) {
            i += 1 + ascii_run(s + i + 1, s + n);
            continue;
        }
        // lo and hi bound the next continuation byte. UTF-8 narrows that range after some leads,
        // to shut out overlong forms, surrogates and values above U+10FFFF.
        unsigned need = 0, lo = 0x80, hi = 0xBF;
        if (!utf8::lead_byte(b0, need, lo, hi)) {
            sink.put_utf8(bytes.data() + run, i - run);
            sink.put(kReplacement);
            errors = true;
            // A byte that cannot start a sequence is replaced on its own, and the next run starts
            // right after it.
            run = ++i;
            continue;
        }
        std::size_t j = i + 1;
        unsigned k = 0;
        for (; k < need; ++k, ++j) {
            // Input that ends inside a sequence leaves k below need, so the cut-off part is
            // replaced like any other invalid one.
            if (j >= n) break;
            const unsigned b = s[j];
            if (b < lo || b > hi) break;
            // The narrowed range applies to the second byte alone; later ones may be anything from
            // 80 to BF.
            lo = 0x80;
            hi = 0xBF;
        }
        if (k == need) {
            i = j;
            continue;
        }
        sink.put_utf8(bytes.data() + run, i - run);
        sink.put(kReplacement);
        errors = true;
        // j rests on the byte that did not fit, which is read again as a possible start. E2 82 41
        // thus gives one U+FFFD for the first two bytes and then "A".
        run = i = j;
    }
    sink.put_utf8(bytes.data() + run, n - run);
    return errors;
}

void Utf16Sink::put_utf8(const char* p, std::size_t n) {
    // Only well-formed UTF-8 arrives here.
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    // The length of each character is taken from its lead byte alone, and the continuation bytes
    // are read without a check against n. A run cut in the middle of a character would therefore
    // be read past its end; decode_utf8 hands over whole characters.
    std::size_t i = 0;
    while (i < n) {
        const unsigned b0 = s[i];
        char32_t cp;
        if (b0 < 0x80) {
            cp = b0;
            i += 1;
        } else if (b0 < 0xE0) {
            cp = ((b0 & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else if (b0 < 0xF0) {
            cp = ((b0 & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            i += 3;
        } else {
            cp = ((b0 & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            i += 4;
        }
        put(cp);
    }
}

template <class Sink>
bool decode_utf16(std::string_view bytes, bool big_endian, Sink& sink) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    // A lead surrogate waits here for its partner. Zero can stand for "none" because a real lead
    // is at least 0xD800.
    char16_t lead = 0;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const char16_t unit = big_endian ? static_cast<char16_t>((s[i] << 8) | s[i + 1])
                                         : static_cast<char16_t>(s[i] | (s[i + 1] << 8));
        if (lead != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
                sink.put(0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
                lead = 0;
                continue;
            }
            // The replacement stands for the waiting lead alone. The current unit is then judged
            // on its own below, and may itself be a new lead.
            sink.put(kReplacement);
            errors = true;
            lead = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            sink.put(kReplacement);
            errors = true;
        } else {
            sink.put(unit);
        }
    }
    if (lead != 0 || i < n) {
        // An unpaired lead at the end and a trailing odd byte give one replacement together.
        sink.put(kReplacement);
        errors = true;
    }
    return errors;
}

template <class Sink>
bool decode_single_byte(int table, std::string_view bytes, Sink& sink) {
    // The table covers bytes 0x80 to 0xFF, hence the subtraction below, and an entry of 0 marks a
    // byte without a character. The index is not checked; run_decoder passes values below
    // kSingleByteCount.
    const std::uint16_t* map = kSingleByte[table];
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t run = ascii_run(s + i, s + n);
        if (run) {
            sink.put_ascii(bytes.data() + i, run);
            i += run;
            // A run that reaches the end leaves no byte to look up, so the loop must stop before
            // s[i] is read.
            if (i == n) break;
        }
        const char32_t cp = map[s[i] - 0x80];
        if (cp == 0) {
            sink.put(kReplacement);
            errors = true;
        } else {
            sink.put(cp);
        }
        ++i;
    }
    return errors;
}

// The upper halves of the single-byte tables as ready UTF-8, for the UTF-8 sink.
struct PackedUpperHalf {
    // The table entries are 16-bit, so three bytes are the most that is filled; the fourth lets
    // put_packed copy a fixed four.
    char bytes[128][4];
    std::uint8_t len[128];  // 0 for a byte without a character
};

const PackedUpperHalf& packed_upper_half(int table) {
    // Built for all tables on the first call; initialization of a function-local static is
    // thread-safe. The array is never freed, so the returned reference stays valid for the life of
    // the process.
    static const auto* all = [] {
        auto* p = new PackedUpperHalf[kSingleByteCount]();
        for (int t = 0; t < kSingleByteCount; ++t) {
            for (int b = 0; b < 128; ++b) {
                const char32_t cp = kSingleByte[t][b];
                std::string utf8;
                // The temporary sink is destroyed at the end of this statement, and that flush is
                // what puts the bytes into utf8 before they are copied.
                Utf8Sink(utf8, 0).put(cp == 0 ? kReplacement : cp);
                std::memcpy(p[t].bytes[b], utf8.data(), utf8.size());
                // A length of 0 flags the error while the bytes still hold U+FFFD, so the decoder
                // needs no separate path to encode it.
                p[t].len[b] = cp == 0 ? 0 : static_cast<std::uint8_t>(utf8.size());
            }
        }
        return p;
    }();
    return all[table];
}

// The UTF-8 version copies ready-made bytes instead of encoding a code point each time. It must
// give the same text and the same error result as the general template, which serves the UTF-16
// sink.
template <>
bool decode_single_byte<Utf8Sink>(int table, std::string_view bytes, Utf8Sink& sink) {
    const PackedUpperHalf& upper = packed_upper_half(table);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    std::size_t i = 0;
    while (i < n) {
        const unsigned b = s[i];
        if (b < 0x80) {
            const std::size_t run = 1 + ascii_run(s + i + 1, s + n);
            sink.put_ascii(bytes.data() + i, run);
            i += run;
            continue;
        }
        const unsigned k = b - 0x80;
        sink.room(4);
        if (upper.len[k] == 0) {
            // The stored length is 0 here, so the three bytes of U+FFFD are counted explicitly.
            sink.put_packed(upper.bytes[k], 3);
            errors = true;
        } else {
            sink.put_packed(upper.bytes[k], upper.len[k]);
        }
        ++i;
    }
    return errors;
}

// The code point for a four-byte gb18030 pointer, or 0 for none.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
    // Pointers 0 to 39419 cover the range up to U+FFFF and 189000 to 1237575 the planes above it,
    // where the mapping is linear: 189000 is U+10000 and 1237575 is U+10FFFF. The gap between them
    // and anything higher has no character.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer >= 189000) return 0x10000 + pointer - 189000;
    if (pointer == 7457) return 0xE7C7;
    const auto* begin = std::begin(kGb18030Ranges);
    const auto* end = std::end(kGb18030Ranges);
    // upper_bound finds the first range that starts beyond the pointer, so the one before it
    // contains the pointer. The ranges have to stay sorted by their first column.
    const auto* it = std::upper_bound(begin, end, pointer,
                                      [](std::uint32_t p, const std::uint32_t (&r)[2]) { return p < r[0]; });
    --it;  // the first range starts at pointer 0
    return (*it)[1] + pointer - (*it)[0];
}

// The multi-byte decoders below follow the standard's algorithms step by step;
// "prepend" there means reading the same bytes again, which here is moving the
// position back, since the prepended bytes are always the last ones read.

template <class Sink>
bool decode_gb18030(std::string_view bytes, Sink& sink) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    // These hold the bytes of an unfinished sequence, with 0 for "not read yet"; accepted bytes
    // are 0x30 or more, so 0 is free. They fill in order, which is why the longest state is tested
    // first.
    unsigned first = 0, second = 0, third = 0;
    std::size_t i = 0;
    auto fail = [&] {
        sink.put(kReplacement);
        errors = true;
    };
    while (i < n) {
        const unsigned b = s[i++];
        if (third != 0) {
            if (b < 0x30 || b > 0x39) {
                // Only the first byte is given up. For 81 30 81 41 the output is U+FFFD, then "0",
                // and then 81 41 is tried as a two-byte character.
                i -= 3;  // second, third and this byte again
                first = second = third = 0;
                fail();
                continue;
            }
            // The four bytes are digits of a mixed-radix number with 126, 10, 126 and 10 values.
            // 90 30 81 30 gives 15 * 12600 = 189000, the pointer of U+10000.
            const std::uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                                          (third - 0x81) * 10 + b - 0x30;
            first = second = third = 0;
            const char32_t cp = gb18030_ranges_code_point(pointer);
            if (cp == 0) {
                fail();
            } else {
                sink.put(cp);
            }
            continue;
        }
        if (second != 0) {
            if (b >= 0x81 && b <= 0xFE) {
                third = b;
                continue;
            }
            i -= 2;  // second and this byte again
            first = second = 0;
            fail();
            continue;
        }
        if (first != 0) {
            if (b >= 0x30 && b <= 0x39) {
                second = b;
                continue;
            }
            const unsigned lead = first;
            first = 0;
            char32_t cp = 0;
            if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
                // Trail bytes skip 0x7F, so the offset grows by one after it: 0x7E is column 62
                // and 0x80 column 63. That makes 190 columns per lead.
                const unsigned offset = b < 0x7F ? 0x40 : 0x41;
                cp = kGb18030[(lead - 0x81) * 190 + (b - offset)];
            }
            if (cp != 0) {
                sink.put(cp);
                continue;
            }
            // An ASCII byte after a bad lead is read again, so a stray lead cannot swallow a line
            // break or a quote. A non-ASCII one is dropped with the lead, and one U+FFFD stands
            // for both.
            if (is_ascii(b)) --i;
            fail();
            continue;
        }
        if (is_ascii(b)) {
            sink.put(b);
        } else if (b == 0x80) {
            sink.put(0x20AC);
        } else if (b <= 0xFE) {
            first = b;
        } else {
            fail();
        }
    }
    // A sequence cut off by the end gives a single replacement, however many of its bytes were
    // read.
    if (first != 0 || second != 0 || third != 0) fail();
    return errors;
}

// The frame of the lead-byte decoders. first(byte) handles a byte read with
// no lead pending, pair(lead, byte) a byte read after a lead. Each puts what
// it decodes and returns 0, returns a lead to wait with (a byte value), or
// returns -1 for an error; after an error of a pair its byte is read again
// when it is ASCII. A lead left at the end is an error.
template <class Sink, class First, class Pair>
bool decode_with_lead(std::string_view bytes, Sink& sink, First&& first, Pair&& pair) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    unsigned lead = 0;
    std::size_t i = 0;
    while (i < n) {
        // The quick path for ASCII is open only while no lead is pending, because in Big5,
        // Shift_JIS and EUC-KR the second byte of a pair may itself be in the ASCII range.
        if (lead == 0) {
            const std::size_t run = ascii_run(s + i, s + n);
            if (run) {
                sink.put_ascii(bytes.data() + i, run);
                i += run;
                continue;
            }
        }
        const unsigned b = s[i++];
        const bool after_lead = lead != 0;
        // The lead is cleared before pair runs, so a positive result can set a new one. EUC-JP
        // uses this for its three-byte sequences.
        const int next = after_lead ? pair(std::exchange(lead, 0u), b) : first(b);
        if (next > 0) {
            lead = static_cast<unsigned>(next);
        } else if (next < 0) {
            // Reading the byte again cannot loop: the lead is now 0, so the ASCII path takes it on
            // the next pass.
            if (after_lead && is_ascii(b)) --i;
            sink.put(kReplacement);
            errors = true;
        }
    }
    if (lead != 0) {
        sink.put(kReplacement);
        errors = true;
    }
    return errors;
}

// The first byte of Big5 and EUC-KR: ASCII, or a lead from 0x81 to 0xFE.
template <class Sink>
int ascii_or_lead_81_to_fe(Sink& sink, unsigned b) {
    if (is_ascii(b)) {
        sink.put(b);
        return 0;
    }
    return b >= 0x81 && b <= 0xFE ? static_cast<int>(b) : -1;
}

template <class Sink>
bool decode_big5(std::string_view bytes, Sink& sink) {
    const auto first = [&](unsigned b) { return ascii_or_lead_81_to_fe(sink, b); };
    const auto pair = [&](unsigned l, unsigned b) -> int {
        std::int64_t pointer = -1;
        if ((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE)) {
            // There are 63 trail bytes from 0x40 to 0x7E and 94 from 0xA1 to 0xFE, 157 per lead.
            // The larger offset closes the gap, so 0xA1 becomes column 63.
            const unsigned offset = b < 0x7F ? 0x40 : 0x62;
            pointer = static_cast<std::int64_t>(l - 0x81) * 157 + (b - offset);
        }
        // These four pointers stand for a letter plus a combining mark, which a table with one
        // code point per entry cannot hold. 88 62 gives 7 * 157 + 34 = 1133, so it is written as
        // U+00CA U+0304.
        switch (pointer) {
            case 1133: sink.put(0x00CA); sink.put(0x0304); return 0;
            case 1135: sink.put(0x00CA); sink.put(0x030C); return 0;
            case 1164: sink.put(0x00EA); sink.put(0x0304); return 0;
            case 1166: sink.put(0x00EA); sink.put(0x030C); return 0;
            default: break;
        }
        const char32_t cp = pointer >= 0 && pointer < static_cast<std::int64_t>(std::size(kBig5)) ? kBig5[pointer] : 0;
        if (cp == 0) return -1;
        sink.put(cp);
        return 0;
    };
    return decode_with_lead(bytes, sink, first, pair);
}

template <class Sink>
bool decode_euc_jp(std::string_view bytes, Sink& sink) {
    // Shared between calls of pair: set after 0x8F and the next byte, it makes the third byte
    // select from kJis0212. The call that uses it clears it whether or not the lookup succeeds;
    // otherwise the next two-byte character would come from the wrong table.
    bool jis0212 = false;
    const auto first = [&](unsigned b) -> int {
        if (is_ascii(b)) {
            sink.put(b);
            return 0;
        }
        return b == 0x8E || b == 0x8F || (b >= 0xA1 && b <= 0xFE) ? static_cast<int>(b) : -1;
    };
    const auto pair = [&](unsigned l, unsigned b) -> int {
        if (l == 0x8E && b >= 0xA1 && b <= 0xDF) {
            // Half-width katakana keep their order, so 8E B1 becomes U+FF71.
            sink.put(0xFF61 - 0xA1 + b);
            return 0;
        }
        if (l == 0x8F && b >= 0xA1 && b <= 0xFE) {
            jis0212 = true;
            // The second byte of three is returned as the new lead, to be paired with the third.
            return static_cast<int>(b);
        }
        char32_t cp = 0;
        if (l >= 0xA1 && l <= 0xFE && b >= 0xA1 && b <= 0xFE) {
            const unsigned pointer = (l - 0xA1) * 94 + b - 0xA1;
            cp = jis0212 ? (pointer < std::size(kJis0212) ? kJis0212[pointer] : 0)
                         : (pointer < std::size(kJis0208) ? kJis0208[pointer] : 0);
        }
        jis0212 = false;
        if (cp == 0) return -1;
        sink.put(cp);
        return 0;
    };
    return decode_with_lead(bytes, sink, first, pair);
}

template <class Sink>
bool decode_shift_jis(std::string_view bytes, Sink& sink) {
    const auto first = [&](unsigned b) -> int {
        if (b <= 0x80) {
            sink.put(b);
            return 0;
        }
        if (b >= 0xA1 && b <= 0xDF) {
            sink.put(0xFF61 - 0xA1 + b);
            return 0;
        }
        return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? static_cast<int>(b) : -1;
    };
    const auto pair = [&](unsigned l, unsigned b) -> int {
        std::int64_t pointer = -1;
        if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC)) {
            const unsigned offset = b < 0x7F ? 0x40 : 0x41;
            // Leads come in two blocks, 0x81 to 0x9F and from 0xE0 up. The second offset joins
            // them: 0x9F is row 30 and 0xE0 row 31. Each row has 188 columns, two rows of 94 in
            // kJis0208, which is why the EUC-JP table serves here too.
            const unsigned lead_offset = l < 0xA0 ? 0x81 : 0xC1;
            pointer = static_cast<std::int64_t>(l - lead_offset) * 188 + b - offset;
        }
        // This block maps straight to the private use area without a table: F0 40 is 47 * 188 =
        // 8836, so U+E000, and F9 FC is 10715, so U+E757. It must be tested before the table
        // lookup.
        if (pointer >= 8836 && pointer <= 10715) {
            sink.put(static_cast<char32_t>(0xE000 - 8836 + pointer));
            return 0;
        }
        const char32_t cp =
            pointer >= 0 && pointer < static_cast<std::int64_t>(std::size(kJis0208)) ? kJis0208[pointer] : 0;
        if (cp == 0) return -1;
        sink.put(cp);
        return 0;
    };
    return decode_with_lead(bytes, sink, first, pair);
}

template <class Sink>
bool decode_euc_kr(std::string_view bytes, Sink& sink) {
    const auto first = [&](unsigned b) { return ascii_or_lead_81_to_fe(sink, b); };
    const auto pair = [&](unsigned l, unsigned b) -> int {
        char32_t cp = 0;
        // The first step admits only leads from 0x81 to 0xFE, so the index stays between 0 and 125
        // * 190 + 189 = 23939. kEucKr must cover that whole span, as there is no size check.
        if (b >= 0x41 && b <= 0xFE) cp = kEucKr[(l - 0x81) * 190 + (b - 0x41)];
        if (cp == 0) return -1;
        sink.put(cp);
        return 0;
    };
    return decode_with_lead(bytes, sink, first, pair);
}

template <class Sink>
bool decode_iso_2022_jp(std::string_view bytes, Sink& sink) {
    enum class St { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    bool errors = false;
    // output_state remembers the character set chosen by the last valid escape, so a broken escape
    // can return to it.
    St state = St::Ascii, output_state = St::Ascii;
    unsigned lead = 0;
    // True from an accepted escape until the next ordinary byte or a failed escape; it serves to
    // detect two escapes with nothing between them.
    bool output = false;
    std::size_t i = 0;
    auto fail = [&] {
        sink.put(kReplacement);
        errors = true;
    };
    // Positions up to n; at n the byte is the end of the input.
    while (i <= n) {
        const bool end = i == n;
        // At the end b is 0, which is also a valid input byte, so the code below must test end and
        // not the value.
        const unsigned b = end ? 0 : s[i];
        ++i;
        switch (state) {
            case St::Ascii:
            case St::Roman:
            case St::Katakana:
            case St::LeadByte:
                // The way out of the loop. The other states give up their unfinished sequence at
                // the end, step back, and arrive here on a later pass.
                if (end) return errors;
                if (b == 0x1B) {
                    state = St::EscapeStart;
                    break;
                }
                output = false;
                if (state == St::Ascii) {
                    if (b <= 0x7F && b != 0x0E && b != 0x0F) {
                        sink.put(b);
                    } else {
                        fail();
                    }
                } else if (state == St::Roman) {
                    if (b == 0x5C) {
                        sink.put(0x00A5);
                    } else if (b == 0x7E) {
                        sink.put(0x203E);
                    } else if (b <= 0x7F && b != 0x0E && b != 0x0F) {
                        sink.put(b);
                    } else {
                        fail();
                    }
                } else if (state == St::Katakana) {
                    if (b >= 0x21 && b <= 0x5F) {
                        sink.put(0xFF61 - 0x21 + b);
                    } else {
                        fail();
                    }
                } else {
                    if (b >= 0x21 && b <= 0x7E) {
                        lead = b;
                        state = St::TrailByte;
                    } else {
                        fail();
                    }
                }
                break;
            case St::TrailByte:
                if (!end && b == 0x1B) {
                    state = St::EscapeStart;
                    // An escape in the middle of a pair costs the lead byte one replacement, but
                    // the escape itself is still honoured.
                    fail();
                    break;
                }
                // The decoder waits for a new lead whether the pair decodes or not. A bad trail
                // byte is consumed together with its lead, with one replacement for the two.
                state = St::LeadByte;
                if (!end && b >= 0x21 && b <= 0x7E) {
                    const char32_t cp = kJis0208[(lead - 0x21) * 94 + b - 0x21];
                    if (cp == 0) {
                        fail();
                    } else {
                        sink.put(cp);
                    }
                    break;
                }
                if (end) --i;  // the end again, in the lead-byte state
                fail();
                break;
            case St::EscapeStart:
                if (!end && (b == 0x24 || b == 0x28)) {
                    lead = b;
                    state = St::Escape;
                    break;
                }
                // The replacement stands for the escape byte alone, and the byte after it is read
                // again as text: ESC followed by "A" in the ASCII state gives U+FFFD and "A".
                --i;
                output = false;
                state = output_state;
                fail();
                break;
            case St::Escape: {
                const unsigned l = lead;
                lead = 0;
                std::optional<St> next;
                if (!end) {
                    if (l == 0x28 && b == 0x42) next = St::Ascii;
                    else if (l == 0x28 && b == 0x4A) next = St::Roman;
                    else if (l == 0x28 && b == 0x49) next = St::Katakana;
                    else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = St::LeadByte;
                }
                if (next) {
                    state = output_state = *next;
                    const bool was = output;
                    output = true;
                    // An escape directly after another one counts as an error, though the switch
                    // still takes effect. ESC ( J ESC ( B thus gives one U+FFFD and ends in the
                    // ASCII state.
                    if (was) fail();
                    break;
                }
                // ESC ( X in the ASCII state gives U+FFFD, then "(" and "X" as text. At the end of
                // the input the step back lands on the lead, which is read as text before the end
                // is seen again.
                i -= 2;  // the lead and this byte again
                output = false;
                state = output_state;
                fail();
                break;
            }
        }
    }
    return errors;
}

template <class Sink>
bool run_decoder(Encoding e, std::string_view bytes, Sink& sink) {
    const auto index = static_cast<int>(e);
    // For the single-byte encodings the enum value is itself the table index.
    if (index < kSingleByteCount) return decode_single_byte(index, bytes, sink);
    switch (e) {
        case Encoding::Iso8859_8I:
            return decode_single_byte(static_cast<int>(Encoding::Iso8859_8), bytes, sink);
        case Encoding::Utf8: return decode_utf8(bytes, sink);
        case Encoding::Utf16Le: return decode_utf16(bytes, false, sink);
        case Encoding::Utf16Be: return decode_utf16(bytes, true, sink);
        case Encoding::Gbk:
        case Encoding::Gb18030: return decode_gb18030(bytes, sink);
        case Encoding::Big5: return decode_big5(bytes, sink);
        case Encoding::EucJp: return decode_euc_jp(bytes, sink);
        case Encoding::Iso2022Jp: return decode_iso_2022_jp(bytes, sink);
        case Encoding::ShiftJis: return decode_shift_jis(bytes, sink);
        case Encoding::EucKr: return decode_euc_kr(bytes, sink);
        case Encoding::Replacement:
            // Nothing is decoded for this encoding: any non-empty input becomes a single U+FFFD
            // and counts as an error, while empty input does not.
            if (bytes.empty()) return false;
            sink.put(kReplacement);
            return true;
        default: return decode_single_byte(static_cast<int>(Encoding::Windows1252), bytes, sink);
    }
}

// This ties the last single-byte enumerator to the number of tables, but it does not see two
// encodings swapped before it. A new one has to take the same position in the enum, the tables and
// kNames.
static_assert(static_cast<int>(Encoding::XMacCyrillic) + 1 == kSingleByteCount,
              "the single-byte encodings must follow the generated tables");

// Indexed by the enum value, so the order must match the enum; the assertion below checks just the
// number of names.
constexpr std::array<std::string_view, 39> kNames = {
    "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6", "ISO-8859-7", "ISO-8859-8",
    "ISO-8859-10", "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh",
    "windows-874", "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
    "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "ISO-8859-8-I", "UTF-8",
    "UTF-16LE", "UTF-16BE", "GBK", "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR",
    "replacement"};
static_assert(kNames.size() == static_cast<std::size_t>(Encoding::Replacement) + 1);

}  // namespace

std::string_view encoding_name(Encoding e) { return kNames[static_cast<std::size_t>(e)]; }

std::optional<Encoding> code_page_encoding(std::uint32_t cp) {
    // Relies on the nine Windows enumerators being consecutive: 1252 becomes Windows1250 + 2.
    if (cp >= 1250 && cp <= 1258) return static_cast<Encoding>(static_cast<int>(Encoding::Windows1250) + (cp - 1250));
    if (cp >= 28592 && cp <= 28598) {
        constexpr Encoding iso[] = {Encoding::Iso8859_2, Encoding::Iso8859_3, Encoding::Iso8859_4, Encoding::Iso8859_5,
                                    Encoding::Iso8859_6, Encoding::Iso8859_7, Encoding::Iso8859_8};
        return iso[cp - 28592];
    }
    switch (cp) {
        case 866: return Encoding::Ibm866;
        case 874: case 28601: return Encoding::Windows874;
        case 932: return Encoding::ShiftJis;
        case 936: case 20936: case 51936: return Encoding::Gbk;
        case 949: case 20949: case 51949: return Encoding::EucKr;
        case 950: case 951: return Encoding::Big5;
        case 1200: case 21010: return Encoding::Utf16Le;
        case 1201: return Encoding::Utf16Be;
        // ISO-8859-1 here, and ISO-8859-9 and ISO-8859-11 likewise, have no entry of their own.
        // They are read as the Windows code page that extends them, with printable characters in
        // place of some C1 controls.
        case 28591: return Encoding::Windows1252;
        case 28599: return Encoding::Windows1254;
        case 10000: return Encoding::Macintosh;
        case 10007: case 10017: return Encoding::XMacCyrillic;
        case 20866: return Encoding::Koi8R;
        case 21866: return Encoding::Koi8U;
        case 20932: return Encoding::EucJp;
        case 28600: return Encoding::Iso8859_10;
        case 28603: return Encoding::Iso8859_13;
        case 28604: return Encoding::Iso8859_14;
        case 28605: return Encoding::Iso8859_15;
        case 28606: return Encoding::Iso8859_16;
        case 38598: return Encoding::Iso8859_8I;
        case 50220: case 50221: case 50222: return Encoding::Iso2022Jp;
        // These numbers are recognized but their text is not decoded; run_decoder turns it into
        // one U+FFFD.
        case 50225: case 50227: case 52936: return Encoding::Replacement;
        case 54936: return Encoding::Gb18030;
        case 65001: return Encoding::Utf8;
        // An empty result lets a caller tell an unknown number from a real 1252, which
        // encoding_for_code_page merges into one answer.
        default: return std::nullopt;
    }
}

Encoding encoding_for_code_page(std::uint32_t cp) { return code_page_encoding(cp).value_or(Encoding::Windows1252); }

Decoded decode_to_utf8(Encoding e, std::string_view bytes) {
    Decoded out;
    {
        // No decoder writes more than three bytes of UTF-8 per input byte.
        Utf8Sink sink(out.text, 3 * bytes.size() + 4);
        // True when a decoder had to replace something. A U+FFFD properly encoded in the input
        // does not count. Byte order marks are not removed: they come out as U+FEFF. The sink's
        // block must close before out is returned, since its destructor writes the last piece.
        out.had_errors = run_decoder(e, bytes, sink);
    }
    return out;
}

bool decode_to_utf16(Encoding e, std::string_view bytes, std::u16string& out) {
    // Decoded text is appended; whatever out already holds is kept.
    Utf16Sink sink{out};
    return run_decoder(e, bytes, sink);
}

std::string utf16_to_utf8(std::u16string_view units) {
    std::string out;
    {
        // Three bytes per unit is enough, since a surrogate pair turns two units into four bytes.
        Utf8Sink sink(out, 3 * units.size());
        for (std::size_t i = 0; i < units.size(); ++i) {
            const char16_t u = units[i];
            // The length test has to come before units[i + 1] is read; a lead in the last position
            // falls through to the replacement below.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                       units[i + 1] <= 0xDFFF) {
                sink.put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                // Each unpaired surrogate becomes one U+FFFD. Unlike the decoders, this function
                // does not tell the caller that it replaced anything.
                sink.put(kReplacement);
            } else {
                sink.put(u);
            }
        }
    }
    return out;
}

}  // namespace kelo::text::encoding
