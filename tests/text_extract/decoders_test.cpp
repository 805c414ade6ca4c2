// The decoders against the Encoding Standard's index data, read here on its own.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/utf8.h"
#include "text_extract/encoding/encoding.h"

using namespace kelo::text::encoding;

namespace {

// Parses the index data once, when the static is initialised, and returns the same object on each
// call, so the references the tests take stay valid. The data is an object literal inside an
// assignment, so the text around the literal is cut away before parsing.
const nlohmann::json& indexes() {
    static const nlohmann::json data = [] {
        std::ifstream in(KELO_ENCODING_INDEXES);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        const std::size_t start = text.find('{', text.find("global[\"encoding-indexes\"]"));
        const std::size_t end = text.rfind("};");
        // Taking end - start + 1 characters keeps the closing brace and drops the semicolon, which
        // JSON would reject. If the file cannot be read, start is npos and substr throws, so
        // nothing is compared against an empty table.
        return nlohmann::json::parse(text.substr(start, end - start + 1));
    }();
    return data;
}

std::string utf8_of(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) kelo::utf8::append(out, c);
    return out;
}

// Takes ints so that values from 0x80 up need no cast in the braces. Zero bytes are kept as data,
// where a std::string made from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Ties an encoding to its key in the index data. The two need not share a name: Iso8859_8I is
// checked against "iso-8859-8".
struct SingleByte {
    Encoding encoding;
    const char* index;
};

TEST(Decoders, SingleByteEncodingsMatchTheirIndexes) {
    const SingleByte cases[] = {
        {Encoding::Ibm866, "ibm866"},          {Encoding::Iso8859_2, "iso-8859-2"},
        {Encoding::Iso8859_3, "iso-8859-3"},   {Encoding::Iso8859_4, "iso-8859-4"},
        {Encoding::Iso8859_5, "iso-8859-5"},   {Encoding::Iso8859_6, "iso-8859-6"},
        {Encoding::Iso8859_7, "iso-8859-7"},   {Encoding::Iso8859_8, "iso-8859-8"},
        {Encoding::Iso8859_8I, "iso-8859-8"},  {Encoding::Iso8859_10, "iso-8859-10"},
        {Encoding::Iso8859_13, "iso-8859-13"}, {Encoding::Iso8859_14, "iso-8859-14"},
        {Encoding::Iso8859_15, "iso-8859-15"}, {Encoding::Iso8859_16, "iso-8859-16"},
        {Encoding::Koi8R, "koi8-r"},           {Encoding::Koi8U, "koi8-u"},
        {Encoding::Macintosh, "macintosh"},    {Encoding::Windows874, "windows-874"},
        {Encoding::Windows1250, "windows-1250"}, {Encoding::Windows1251, "windows-1251"},
        {Encoding::Windows1252, "windows-1252"}, {Encoding::Windows1253, "windows-1253"},
        {Encoding::Windows1254, "windows-1254"}, {Encoding::Windows1255, "windows-1255"},
        {Encoding::Windows1256, "windows-1256"}, {Encoding::Windows1257, "windows-1257"},
        {Encoding::Windows1258, "windows-1258"}, {Encoding::XMacCyrillic, "x-mac-cyrillic"},
    };
    for (const auto& c : cases) {
        const auto& index = indexes().at(c.index);
        // Each byte is decoded as an input of its own. An index starts at byte 0x80, so byte 0xE9
        // is looked up at entry 105; bytes below 0x80 stand for themselves, and a null entry
        // leaves U+FFFD as the wanted character.
        for (int b = 0; b < 256; ++b) {
            const Decoded d = decode_to_utf8(c.encoding, std::string(1, static_cast<char>(b)));
            char32_t want = b < 0x80 ? static_cast<char32_t>(b) : 0xFFFD;
            if (b >= 0x80 && !index[b - 0x80].is_null()) want = index[b - 0x80].get<char32_t>();
            EXPECT_EQ(d.text, utf8_of(std::u32string(1, want))) << c.index << " byte " << b;
            EXPECT_EQ(d.had_errors, want == 0xFFFD) << c.index << " byte " << b;
        }
    }
}

// Expected output of one two-byte sequence under the standard's algorithm,
// given the code point for the pair (0 for none): an unmapped pair gives
// U+FFFD, followed by the second byte when that is ASCII.
std::string expect_pair(char32_t cp, int second) {
    if (cp != 0) return utf8_of(std::u32string(1, cp));
    std::string out = "\xEF\xBF\xBD";
    // An ASCII second byte is not swallowed by the failed pair: an unmapped 0x81 0x20 gives U+FFFD
    // and a space, while 0x81 0xFF gives U+FFFD alone.
    if (second < 0x80) out.push_back(static_cast<char>(second));
    return out;
}

// Gives 0, which expect_pair reads as unmapped, for a null entry and for a pointer outside the
// index. Callers pass -1 for a second byte out of range.
char32_t at(const nlohmann::json& index, long pointer) {
    if (pointer < 0 || pointer >= static_cast<long>(index.size()) || index[pointer].is_null()) return 0;
    return index[pointer].get<char32_t>();
}

// Decodes each lead byte from 0x81 to 0xFE with each of the 256 second bytes and works out the
// index pointer here, independently of the decoder. The text alone is compared; had_errors is left
// to other tests.
TEST(Decoders, TwoByteSequencesMatchTheIndexes) {
    const auto& jis0208 = indexes().at("jis0208");
    const auto& euckr = indexes().at("euc-kr");
    const auto& gb = indexes().at("gb18030");
    const auto& big5 = indexes().at("big5");
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0; trail <= 0xFF; ++trail) {
            const std::string in = bytes({lead, trail});
            SCOPED_TRACE(testing::Message() << std::hex << lead << " " << trail);

            // Shift_JIS
            if (lead <= 0x9F || (lead >= 0xE0 && lead <= 0xFC)) {
                // A lead covers 188 second bytes, and the offset moves from 0x40 to 0x41 past the
                // unused 0x7F. Leads jump from 0x9F to 0xE0, but subtracting 0x81 or 0xC1 makes
                // them rows 30 and 31. The pair 0x82 0xA0 gives 1 * 188 + 95 = 283.
                long pointer = -1;
                if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC)) {
                    pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41);
                }
                // Pointers 8836 to 10715, leads 0xF0 to 0xF9, bypass the index and map in order to
                // the private use range U+E000 to U+E757.
                const char32_t cp = pointer >= 8836 && pointer <= 10715 ? 0xE000 - 8836 + pointer : at(jis0208, pointer);
                EXPECT_EQ(decode_to_utf8(Encoding::ShiftJis, in).text, expect_pair(cp, trail)) << "Shift_JIS";
            }
            // EUC-KR
            {
                const long pointer = trail >= 0x41 && trail <= 0xFE ? (lead - 0x81) * 190 + (trail - 0x41) : -1;
                EXPECT_EQ(decode_to_utf8(Encoding::EucKr, in).text, expect_pair(at(euckr, pointer), trail)) << "EUC-KR";
            }
            // GBK (the gb18030 decoder); a digit second byte starts a four-byte sequence.
            if (trail < 0x30 || trail > 0x39) {
                // Digits are kept out because expect_pair would want the digit after U+FFFD, while
                // the cut-off sequence 0x81 0x30 gives U+FFFD alone. The 190 second bytes skip
                // 0x7F: 0x7E is offset 62 and 0x80 is 63.
                long pointer = -1;
                if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE)) {
                    pointer = (lead - 0x81) * 190 + (trail - (trail < 0x7F ? 0x40 : 0x41));
                }
                EXPECT_EQ(decode_to_utf8(Encoding::Gbk, in).text, expect_pair(at(gb, pointer), trail)) << "GBK";
            }
            // Big5
            {
                // 63 low and 94 high second bytes make 157 to a lead; subtracting 0x62 puts 0xA1
                // at 63, right after 0x7E at 62.
                long pointer = -1;
                if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE)) {
                    pointer = (lead - 0x81) * 157 + (trail - (trail < 0x7F ? 0x40 : 0x62));
                }
                std::string want;
                // Four pointers decode to a letter and a combining mark, two code points that one
                // index entry cannot hold. Pointer 1133 is 7 * 157 + 34, the pair 0x88 0x62.
                if (pointer == 1133) want = "\u00CA\u0304";
                else if (pointer == 1135) want = "\u00CA\u030C";
                else if (pointer == 1164) want = "\u00EA\u0304";
                else if (pointer == 1166) want = "\u00EA\u030C";
                else want = expect_pair(at(big5, pointer), trail);
                EXPECT_EQ(decode_to_utf8(Encoding::Big5, in).text, want) << "Big5";
            }
            // EUC-JP (two-byte JIS X 0208 and half-width katakana)
            if (lead >= 0xA1 || lead == 0x8E) {
                // Lead 0x8E shifts the second byte to U+FF61 through U+FF9F. Other leads pick a
                // row of 94: 0xA4 0xA2 gives 3 * 94 + 1 = 283, the entry Shift_JIS reaches with
                // 0x82 0xA0. Lead 0x8F is left out because it opens a three-byte sequence.
                char32_t cp = 0;
                if (lead == 0x8E) {
                    if (trail >= 0xA1 && trail <= 0xDF) cp = 0xFF61 - 0xA1 + trail;
                } else if (trail >= 0xA1 && trail <= 0xFE) {
                    cp = at(jis0208, (lead - 0xA1) * 94 + trail - 0xA1);
                }
                EXPECT_EQ(decode_to_utf8(Encoding::EucJp, in).text, expect_pair(cp, trail)) << "EUC-JP";
            }
        }
    }
}

// The rows fix how much input an error uses up. In UTF-8, 0x80 cannot follow 0xF0, so 0xF0 0x80
// 0x80 gives three U+FFFD, while the cut-off 0xE2 0x82 gives one. In gb18030, 0x90 0x30 0x81 0x30
// is pointer 15 * 12600 = 189000 and U+10000; 0xE3 0x32 0x9A 0x35 lands on U+10FFFF, and the
// sequence after it is an error.
TEST(Decoders, MultiByteSequencesAndRecovery) {
    const struct {
        Encoding e;
        // Built from a literal, the string would end at its first zero byte, so rows whose input
        // holds zeros go through bytes().
        std::string in;
        std::string out;
        bool errors;
    } cases[] = {
        // UTF-8: maximal subparts, one U+FFFD each
        {Encoding::Utf8, "a\xF0\x80\x80z", "a\uFFFD\uFFFD\uFFFDz", true},
        {Encoding::Utf8, "\xE2\x82", "\uFFFD", true},
        {Encoding::Utf8, "\xE2\x82\xAC\xED\xA0\x80", "\u20AC\uFFFD\uFFFD\uFFFD", true},
        {Encoding::Utf8, "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", true},
        {Encoding::Utf8, "\xF0\x9F\x98\x80", "\U0001F600", false},
        // UTF-16: pairs, unpaired surrogates, odd trailing byte
        {Encoding::Utf16Le, bytes({0x3D, 0xD8, 0x00, 0xDE}), "\U0001F600", false},
        {Encoding::Utf16Le, bytes({0x00, 0xDC, 0x41, 0x00}), "\uFFFDA", true},
        {Encoding::Utf16Le, bytes({0x00, 0xD8, 0x41, 0x00}), "\uFFFDA", true},
        {Encoding::Utf16Le, bytes({0x41, 0x00, 0x42}), "A\uFFFD", true},
        {Encoding::Utf16Le, bytes({0x00, 0xD8, 0x41}), "\uFFFD", true},
        {Encoding::Utf16Be, bytes({0x00, 0x41, 0x04, 0x1F}), "A\u041F", false},
        // gb18030 four-byte sequences
        {Encoding::Gb18030, bytes({0x81, 0x30, 0x81, 0x30}), "\u0080", false},
        {Encoding::Gb18030, bytes({0x84, 0x31, 0xA4, 0x39}), "\uFFFF", false},
        {Encoding::Gb18030, bytes({0x90, 0x30, 0x81, 0x30}), "\U00010000", false},
        {Encoding::Gb18030, bytes({0xE3, 0x32, 0x9A, 0x35}), "\U0010FFFF", false},
        {Encoding::Gb18030, bytes({0xE3, 0x32, 0x9A, 0x36}), "\uFFFD", true},
        {Encoding::Gb18030, bytes({0x81, 0x30, 0x81, 0x20}), "\uFFFD0\uFFFD ", true},
        {Encoding::Gb18030, bytes({0x80}), "\u20AC", false},
        {Encoding::Gbk, bytes({0x81, 0x30}), "\uFFFD", true},
        // EUC-JP three-byte JIS X 0212
        {Encoding::EucJp, bytes({0x8F, 0xA2, 0xAF}), "\u02D8", false},
        {Encoding::EucJp, bytes({0x8F, 0xA2, 0x41}), "\uFFFDA", true},
        // Shift_JIS single bytes
        {Encoding::ShiftJis, bytes({0x80, 0xA1, 0xDF, 0xA0}), "\u0080\uFF61\uFF9F\uFFFD", true},
        {Encoding::ShiftJis, bytes({0x82}), "\uFFFD", true},
        // ISO-2022-JP
        {Encoding::Iso2022Jp, "\x1B$B$\"\x1B(B!", "\u3042!", false},
        {Encoding::Iso2022Jp, "\x1B(J\\~\x1B(B\\", "\u00A5\u203E\\", false},
        {Encoding::Iso2022Jp, "\x1B(I1\x1B(B", "\uFF71", false},
        {Encoding::Iso2022Jp, "\x1B$B\x1B(B", "\uFFFD", true},  // two escapes with nothing between
        {Encoding::Iso2022Jp, "\x1B$Bx", "\uFFFD", true},       // a lead byte without its trail
        {Encoding::Iso2022Jp, "\x1B(Z", "\uFFFD(Z", true},
        {Encoding::Iso2022Jp, "a\x0E", "a\uFFFD", true},
        {Encoding::Iso2022Jp, "\x1B", "\uFFFD", true},
        // replacement
        {Encoding::Replacement, "abc", "\uFFFD", true},
        {Encoding::Replacement, "", "", false},
    };
    for (const auto& c : cases) {
        const Decoded d = decode_to_utf8(c.e, c.in);
        EXPECT_EQ(d.text, c.out) << encoding_name(c.e) << " " << testing::PrintToString(c.in);
        EXPECT_EQ(d.had_errors, c.errors) << encoding_name(c.e) << " " << testing::PrintToString(c.in);
    }
}

TEST(Decoders, Utf16OutputMatchesUtf8Output) {
    std::u16string units;
    EXPECT_FALSE(decode_to_utf16(Encoding::Utf8, "a\xF0\x9F\x98\x80\xC3\xA9", units));
    EXPECT_EQ(units, u"a\U0001F600\u00E9");
    EXPECT_EQ(utf16_to_utf8(u"x\xD800y\xDC00"), "x\uFFFDy\uFFFD");
}

TEST(Decoders, CodePageTable) {
    // Several numbers may share one decoder, and a number without a decoder of its own, such as
    // 437 or 0, falls back to windows-1252. 50225 and 52936 go to the replacement decoder, which
    // turns any non-empty input of the test above into a single U+FFFD.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {866, "IBM866"},        {874, "windows-874"},  {28601, "windows-874"}, {932, "Shift_JIS"},
        {936, "GBK"},           {20936, "GBK"},        {51936, "GBK"},         {949, "EUC-KR"},
        {950, "Big5"},          {951, "Big5"},         {1200, "UTF-16LE"},     {21010, "UTF-16LE"},
        {1201, "UTF-16BE"},     {1250, "windows-1250"}, {1255, "windows-1255"}, {1258, "windows-1258"},
        {28591, "windows-1252"}, {28599, "windows-1254"}, {10000, "macintosh"}, {10007, "x-mac-cyrillic"},
        {10017, "x-mac-cyrillic"}, {20866, "KOI8-R"},  {21866, "KOI8-U"},      {20932, "EUC-JP"},
        {28592, "ISO-8859-2"},  {28598, "ISO-8859-8"}, {28600, "ISO-8859-10"}, {28603, "ISO-8859-13"},
        {28604, "ISO-8859-14"}, {28605, "ISO-8859-15"}, {28606, "ISO-8859-16"}, {38598, "ISO-8859-8-I"},
        {50220, "ISO-2022-JP"}, {50222, "ISO-2022-JP"}, {50225, "replacement"}, {52936, "replacement"},
        {54936, "gb18030"},     {65001, "UTF-8"},      {437, "windows-1252"},  {1361, "windows-1252"},
        {0, "windows-1252"},    {65535, "windows-1252"},
    };
    for (const auto& [cp, name] : cases) EXPECT_EQ(encoding_name(encoding_for_code_page(cp)), name) << cp;
}

}  // namespace
