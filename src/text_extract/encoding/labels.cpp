// The labels by which documents and servers name an encoding: every label of
// the Encoding Standard, grouped by the encoding it names, in the standard's
// order. The one table of them in the program.
#include <optional>
#include <string_view>

#include "text_extract/encoding/encoding.h"

namespace kelo::text::encoding {

namespace {

using E = Encoding;

// One encoding with its labels in one string, a form that encoding_for_label walks word by word.
// The labels must be lower case, because only the caller's text is folded before the comparison,
// and single spaces must part them, because a space is the only separator looked for.
struct Labels {
    Encoding encoding;
    std::string_view labels;  // lower case, separated by single spaces
};

// "x-user-defined" is left out: there is no decoder of it here.
constexpr Labels kLabels[] = {
    {E::Utf8, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {E::Ibm866, "866 cp866 csibm866 ibm866"},
    {E::Iso8859_2, "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {E::Iso8859_3, "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {E::Iso8859_4, "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {E::Iso8859_5, "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {E::Iso8859_6, "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
                   "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {E::Iso8859_7, "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
                   "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {E::Iso8859_8, "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
                   "iso_8859-8 iso_8859-8:1988 visual"},
    {E::Iso8859_8I, "csiso88598i iso-8859-8-i logical"},
    {E::Iso8859_10, "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {E::Iso8859_13, "iso-8859-13 iso8859-13 iso885913"},
    {E::Iso8859_14, "iso-8859-14 iso8859-14 iso885914"},
    {E::Iso8859_15, "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {E::Iso8859_16, "iso-8859-16"},
    {E::Koi8R, "cskoi8r koi koi8 koi8-r koi8_r"},
    {E::Koi8U, "koi8-ru koi8-u"},
    {E::Macintosh, "csmacintosh mac macintosh x-mac-roman"},
    {E::Windows874, "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {E::Windows1250, "cp1250 windows-1250 x-cp1250"},
    {E::Windows1251, "cp1251 windows-1251 x-cp1251"},
    {E::Windows1252, "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
                     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {E::Windows1253, "cp1253 windows-1253 x-cp1253"},
    {E::Windows1254, "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
                     "latin5 windows-1254 x-cp1254"},
    {E::Windows1255, "cp1255 windows-1255 x-cp1255"},
    {E::Windows1256, "cp1256 windows-1256 x-cp1256"},
    {E::Windows1257, "cp1257 windows-1257 x-cp1257"},
    {E::Windows1258, "cp1258 windows-1258 x-cp1258"},
    {E::XMacCyrillic, "x-mac-cyrillic x-mac-ukrainian"},
    {E::Gbk, "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {E::Gb18030, "gb18030"},
    {E::Big5, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {E::EucJp, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {E::Iso2022Jp, "csiso2022jp iso-2022-jp"},
    {E::ShiftJis, "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {E::EucKr, "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 "
               "windows-949"},
    {E::Replacement, "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {E::Utf16Be, "unicodefffe utf-16be"},
    {E::Utf16Le, "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
};

// The five characters are listed rather than left to the C library's test, which follows the
// locale and also takes the vertical tab.
bool ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes outside A to Z come back unchanged, those above 0x7F included, so the result does not
// depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the given text is folded. A capital letter in the known label could never match.
bool same_label(std::string_view given, std::string_view known) {
    // Equal lengths keep known[i] in range below and stop a mere beginning from matching, such as
    // "utf" against "utf-8".
    if (given.size() != known.size()) return false;
    for (std::size_t i = 0; i < given.size(); ++i)
        if (ascii_lower(given[i]) != known[i]) return false;
    return true;
}

}  // namespace

// Trims the view at both ends, then tries each label in turn and answers with the group of the
// first match. " Latin2\n" is cut to "Latin2" and matches the last word of the Iso8859_2 group.
// White space inside the label is kept, and since no single table word holds a space, such a text
// matches nothing.
std::optional<Encoding> encoding_for_label(std::string_view label) {
    while (!label.empty() && ascii_white_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && ascii_white_space(label.back())) label.remove_suffix(1);
    if (label.empty()) return std::nullopt;
    // The groups are searched in table order, so a label entered in two groups would name the
    // earlier one.
    for (const auto& group : kLabels) {
        std::string_view rest = group.labels;
        while (!rest.empty()) {
            // At the last word of a group find gives npos, and substr(0, npos) then takes all that
            // is left.
            const auto space = rest.find(' ');
            if (same_label(label, rest.substr(0, space))) return group.encoding;
            // The test for npos ends the walk: npos + 1 wraps to 0, so without it the last word
            // would be tried again without end.
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
    }
    return std::nullopt;
}

}  // namespace kelo::text::encoding
