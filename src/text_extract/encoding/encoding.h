// Text decoders of the Encoding Standard: UTF-8, UTF-16 and the legacy single-
// and multi-byte encodings, each replacing malformed input by U+FFFD and
// reporting whether it did. Tables come from the standard's index data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::text::encoding {

enum class Encoding : std::uint8_t {
    // The single-byte encodings, in the order of the generated tables.
    Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8, Iso8859_10,
    Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U, Macintosh, Windows874, Windows1250,
    Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256, Windows1257, Windows1258,
    XMacCyrillic,
    Iso8859_8I,  // the table of ISO-8859-8
    Utf8, Utf16Le, Utf16Be, Gbk, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr, Replacement,
};

// The name as the Encoding Standard spells it ("windows-1252", "Shift_JIS", "GBK").
std::string_view encoding_name(Encoding e);

// The encoding that a label names ("latin2", "cp1251", "windows-31j", "utf8"),
// as the Encoding Standard reads labels: ASCII letters without case, ASCII
// white space around the label ignored. None for a text that is no label of
// it, and for "x-user-defined", which has no decoder here.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The encoding that a Windows code page number stands for; none for a number
// without one (437, 850 and the other DOS pages among them).
std::optional<Encoding> code_page_encoding(std::uint32_t code_page);
// The same with windows-1252 for a number without one.
Encoding encoding_for_code_page(std::uint32_t code_page);

struct Decoded {
    std::string text;  // UTF-8
    bool had_errors = false;
};

// Decodes the bytes as one run, without byte-order-mark handling.
Decoded decode_to_utf8(Encoding e, std::string_view bytes);

// Appends the UTF-16 units of the decoded bytes; answers whether any
// replacement was made.
bool decode_to_utf16(Encoding e, std::string_view bytes, std::u16string& out);

// UTF-16 units as UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

}  // namespace kelo::text::encoding
