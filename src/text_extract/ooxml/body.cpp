/*
 * Turns the XML of an Office Open XML body into plain text, with one line for a table row,
 * placeholders for images and objects, and list labels in front of paragraphs. walk_document_body
 * pulls events from the reader; the start and end handlers keep the current formatting in a
 * BodyTextBuilder, and push_run_text applies it to the text. The order of events matters:
 * properties affect the text that comes after them. Elements are matched by local name, so
 * word-processing and drawing markup share the same branches.
 */
#include "text_extract/ooxml/body.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/utf8.h"
#include "text_extract/ooxml/math.h"
#include "text_extract/ooxml/package.h"
#include "text_extract/sheet/sheet_text.h"
#include "text_extract/symbol_font.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

namespace {

// The paragraph fields are reset when a paragraph starts, and the formatting fields when a run
// starts. The remaining fields follow the nesting of elements or the text already written.
struct BodyTextBuilder {
    std::string text;
    std::optional<std::string> paragraph_style;
    std::optional<std::string> paragraph_num_id;
    std::optional<std::uint8_t> paragraph_level;
    // '^' for superscript, '_' for subscript, 0 for neither.
    char vertical_align = 0;
    bool hidden = false;
    bool all_caps = false;
    bool symbol_font = false;
    ListNumberingContext* numbering = nullptr;
    // The marker whose parenthesis is open in `text`, which may differ from the current run's
    // alignment until text arrives. Keeping it open across runs lets superscript runs "2" and "3"
    // after "x" give x^(23).
    char open_marker = 0;
    // Open elements of a skipped subtree, its root included; 0 when nothing is being skipped.
    std::uint32_t skip_depth = 0;
    std::uint32_t cell_depth = 0;
    bool in_text = false;
    bool in_paragraph_properties = false;
};

void close_vertical_marker(BodyTextBuilder& b) {
    if (b.open_marker) {
        b.text.push_back(')');
        b.open_marker = 0;
    }
}

void append_upper(std::string& out, std::string_view s) {
    // Pure ASCII is handled without ICU. Other text needs full case mapping, which may change its
    // length: the sharp s becomes SS. The root locale keeps the result independent of the
    // machine's language.
    bool ascii = true;
    for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        for (char c : s) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
        return;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    u.toUTF8String(out);
}

void push_run_text(BodyTextBuilder& b, std::string_view text) {
    // Returning on empty text keeps an empty or hidden run from opening or closing a marker.
    if (text.empty() || b.hidden) return;
    // Closes the old marker before opening the new one, so a change from superscript to subscript
    // gives ^(a)_(b) rather than nested parentheses.
    if (b.vertical_align != b.open_marker) {
        close_vertical_marker(b);
        if (b.vertical_align) {
            b.text.push_back(b.vertical_align);
            b.text.push_back('(');
            b.open_marker = b.vertical_align;
        }
    }
    // In UTF-8 the private symbol codes start with byte 0xEF and the no-break space with 0xC2, so
    // text without these two bytes can be appended as it is.
    if (!b.symbol_font && !b.all_caps && text.find('\xEF') == std::string_view::npos &&
        text.find('\xC2') == std::string_view::npos) {
        b.text += text;  // nothing to map: no private-use or no-break characters
        return;
    }
    std::string plain;  // characters that take the run's capitals
    // Mapped symbols go straight to the output so that capitals do not change them: a Greek small
    // alpha has to stay small. The pending plain text must be written first, or the order of
    // characters would change.
    auto flush = [&] {
        if (plain.empty()) return;
        if (b.all_caps) append_upper(b.text, plain);
        else b.text += plain;
        plain.clear();
    };
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 0;
        const char32_t c = utf8::decode_one(text.substr(pos), &len);
        const std::string_view raw = text.substr(pos, len);
        pos += len;
        if (b.symbol_font) {
            std::uint32_t code = 0;
            if (c >= 0x20 && c <= 0xFF) code = c;
            else if (c >= 0xF020 && c <= 0xF0FF) code = c - 0xF000;
            if (code) {
                flush();
                if (auto m = SymbolFontTable[code - 0x20]) utf8::append(b.text, static_cast<char32_t>(m));
                continue;
            }
        } else {
            // Outside a symbol font a private code has no known character, so it is left out.
            if (c >= 0xF020 && c <= 0xF0FF) continue;
            if (c == 0xA0) {
                plain.push_back(' ');
                continue;
            }
        }
        plain.append(raw);
    }
    flush();
}

void push_body_char(BodyTextBuilder& b, char32_t c) { utf8::append(b.text, c); }

// A property without a value is on; the three words below switch it off, and other values leave it
// on.
bool read_toggle_property(const xml::Tag& tag) {
    auto v = xml::attribute_value(tag, "val");
    if (!v) return true;
    return !(*v == "0" || *v == "off" || *v == "false");
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
        // Tested after each digit, so the value stays below 2^36 and the 64-bit sum cannot wrap,
        // however long the input is.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<std::uint8_t> parse_u8(std::string_view s) {
    auto v = parse_u64_plus(s);
    if (!v || *v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Refuses a second sign, so "-+5" is not a number.
    if (s.empty() || s[0] == '+') return std::nullopt;
    auto v = parse_u64_plus(s);
    if (!v) return std::nullopt;
    // The negative side reaches one further: -2147483648 parses and 2147483648 does not. Negating
    // in 64 bits keeps that lowest value from overflowing.
    if (neg ? *v > 2147483648u : *v > 2147483647u) return std::nullopt;
    return static_cast<std::int32_t>(neg ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v));
}

// Names whose content is not part of the current text: deleted or moved-away text, field
// instructions, former properties, tab stop lists and fallback copies. The tab stop lists contain
// `tab` elements that would otherwise be written as tabs.
bool is_skipped_subtree(std::string_view n) {
    return n == "del" || n == "delText" || n == "moveFrom" || n == "instrText" || n == "pPrChange" ||
           n == "rPrChange" || n == "tabs" || n == "tabLst" || n == "Fallback";
}

// An empty element is not followed by an End event, so state that an end handler undoes is set
// only when `empty` is false. Otherwise the skip or cell depth would stay raised for the rest of
// the document.
void on_body_element_start(BodyTextBuilder& b, const xml::Tag& tag, bool empty) {
    if (b.skip_depth > 0) {
        if (!empty) ++b.skip_depth;
        return;
    }
    const std::string_view n = tag.local();
    // Run properties inside the paragraph properties describe the paragraph mark, so the
    // formatting branches below ignore them.
    const bool in_ppr = b.in_paragraph_properties;
    if (n == "p") {
        b.paragraph_style.reset();
        b.paragraph_num_id.reset();
        b.paragraph_level.reset();
    } else if (n == "r") {
        b.vertical_align = 0;
        b.hidden = b.all_caps = b.symbol_font = false;
    } else if (n == "t") {
        if (!empty) b.in_text = true;
    } else if (n == "br" || n == "cr") {
        // The marker is closed first, so that a parenthesis does not reach across the break.
        close_vertical_marker(b);
        b.text.push_back('\n');
    } else if (n == "tab") {
        close_vertical_marker(b);
        b.text.push_back('\t');
    } else if (n == "tc") {
        if (!empty) ++b.cell_depth;
    } else if (n == "pPr") {
        if (!empty) b.in_paragraph_properties = true;
    } else if (in_ppr && n == "pStyle") {
        b.paragraph_style = xml::attribute_value(tag, "val");
    } else if (in_ppr && n == "numId") {
        b.paragraph_num_id = xml::attribute_value(tag, "val");
    } else if (in_ppr && n == "ilvl") {
        auto v = xml::attribute_value(tag, "val");
        b.paragraph_level = v ? parse_u8(*v) : std::nullopt;
    } else if (!in_ppr && n == "caps") {
        b.all_caps = read_toggle_property(tag);
    } else if (!in_ppr && n == "vanish") {
        b.hidden = read_toggle_property(tag);
    } else if (!in_ppr && n == "vertAlign") {
        auto v = xml::attribute_value(tag, "val");
        b.vertical_align = !v ? 0 : *v == "superscript" ? '^' : *v == "subscript" ? '_' : 0;
    } else if (!in_ppr && n == "rFonts") {
        auto font = xml::attribute_value(tag, "ascii");
        // The second attribute counts only when the first is missing; a first font that is not
        // Symbol settles the matter.
        if (!font) font = xml::attribute_value(tag, "hAnsi");
        b.symbol_font = font && is_symbol_font_name(*font);
    } else if (!in_ppr && n == "latin") {
        auto face = xml::attribute_value(tag, "typeface");
        b.symbol_font = face && is_symbol_font_name(*face);
    } else if (!in_ppr && n == "rPr") {
        // Drawing markup puts these settings in attributes of the properties element itself. A
        // positive baseline such as 30000 raises the text and a negative one lowers it; zero or an
        // unreadable value changes nothing.
        auto cap = xml::attribute_value(tag, "cap");
        if (cap && *cap == "all") b.all_caps = true;
        auto baseline = xml::attribute_value(tag, "baseline");
        if (auto v = baseline ? parse_i32(*baseline) : std::nullopt) {
            if (*v > 0) b.vertical_align = '^';
            else if (*v < 0) b.vertical_align = '_';
        }
    } else if (n == "sym") {
        if (b.hidden) return;
        auto ch = xml::attribute_value(tag, "char");
        auto font = xml::attribute_value(tag, "font");
        const bool symbol = font && is_symbol_font_name(*font);
        // The code is hexadecimal: "F061" in the Symbol font becomes 0x61 and then a table entry.
        // A missing or malformed code writes nothing.
        if (auto code = ch ? parse_hex_u32(*ch) : std::nullopt) {
            if (auto c = map_symbol_char(*code, symbol)) push_body_char(b, *c);
        }
    } else if (n == "noBreakHyphen") {
        push_body_char(b, U'-');
    } else if (n == "pic") {
        b.text += "[image]";
        if (!empty) b.skip_depth = 1;
    } else if (n == "imagedata") {
        b.text += "[image]";
    } else if (n == "object") {
        b.text += "[embedded object]";
        // The placeholder stands for the whole object, so a preview image inside it does not add a
        // second one.
        if (!empty) b.skip_depth = 1;
    } else if (!empty && is_skipped_subtree(n)) {
        b.skip_depth = 1;
    }
}

void on_body_element_end(BodyTextBuilder& b, std::string_view n) {
    if (b.skip_depth > 0) {
        // The end of the skipped root brings the depth back to 0, and handling resumes with the
        // next element.
        --b.skip_depth;
        return;
    }
    if (n == "p") {
        close_vertical_marker(b);
        // Paragraphs inside a cell are joined by spaces, since a newline would split the table
        // row.
        b.text.push_back(b.cell_depth > 0 ? ' ' : '\n');
    } else if (n == "t") {
        b.in_text = false;
    } else if (n == "tr") {
        // Each cell ends with a tab, so the one after the last cell is dropped: "a", "b" give
        // "a\tb\n".
        if (!b.text.empty() && b.text.back() == '\t') b.text.pop_back();
        b.text.push_back('\n');
    } else if (n == "tc") {
        while (!b.text.empty() && b.text.back() == ' ') b.text.pop_back();
        // Trailing spaces, such as the one left by the cell's last paragraph, are gone by now, so
        // the tab directly follows the cell's text.
        b.text.push_back('\t');
        if (b.cell_depth > 0) --b.cell_depth;
    } else if (n == "pPr") {
        b.in_paragraph_properties = false;
        if (b.numbering) {
            // The paragraph's properties are complete here and its text has not begun, so this is
            // where the label belongs. A paragraph without properties gets none.
            auto label = paragraph_list_label(*b.numbering, std::move(b.paragraph_num_id),
                                              std::move(b.paragraph_style), b.paragraph_level);
            // Moving from an optional leaves it holding a value, so both are cleared explicitly.
            b.paragraph_num_id.reset();
            b.paragraph_style.reset();
            if (label) {
                b.text += *label;
                b.text.push_back(' ');
            }
        }
    }
}

}  // namespace

// Maps a code given as a number, not as text. With a symbol font the code goes through the table,
// and both private and plain forms are accepted; otherwise it is taken as a Unicode code point.
// Returns nothing for codes without a character.
std::optional<char32_t> map_symbol_char(std::uint32_t code, bool symbol_font) {
    if (symbol_font) {
        if (code >= 0xF020 && code <= 0xF0FF) code -= 0xF000;
        if (code < 0x20 || code > 0xFF) return std::nullopt;
        const auto c = static_cast<char32_t>(SymbolFontTable[code - 0x20]);
        if (!c) return std::nullopt;
        return c;
    }
    if (code >= 0xF020 && code <= 0xF0FF) return std::nullopt;
    // Surrogate halves and numbers past 0x10FFFF are not characters and could not be written as
    // valid UTF-8.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(code);
}

// Ignores ASCII case and surrounding space: " SYMBOL " matches, while "Symbol MT" does not,
// because of its length.
bool is_symbol_font_name(std::string_view name) {
    const std::string_view t = trim_unicode_space(name);
    if (t.size() != 6) return false;
    static constexpr std::string_view kSymbol = "symbol";
    for (std::size_t i = 0; i < 6; ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kSymbol[i]) return false;
    }
    return true;
}

// Returns the text once the end of the input is reached. A malformed document gives an error, and
// the text gathered so far is discarded. With a null `numbering` paragraphs get no list labels.
Result<std::string> walk_document_body(std::string_view xml_text, ListNumberingContext* numbering) {
    BodyTextBuilder b;
    b.numbering = numbering;
    // Address space only: pages are touched as the text arrives.
    b.text.reserve(xml_text.size());
    xml::XmlReader reader(xml_text);
    std::string scratch;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(malformed_xml_sentence(ev.error()));
        switch (ev->kind) {
            case xml::EventKind::Eof: return std::move(b.text);
            case xml::EventKind::Start:
                // Inside a skipped subtree math is treated like other elements, so that its start
                // and end keep the skip depth balanced.
                if (b.skip_depth == 0 && ev->tag.local() == "oMath") {
                    auto math = gather_math(reader, ev->tag);
                    if (!math) return std::move(math).take_error();
                    b.text += *math;
                } else {
                    on_body_element_start(b, ev->tag, false);
                }
                break;
            case xml::EventKind::Empty: on_body_element_start(b, ev->tag, true); break;
            case xml::EventKind::End: on_body_element_end(b, ev->tag.local()); break;
            case xml::EventKind::Text:
                // Text outside a `t` element, such as the white space between tags, is not
                // document text.
                if (b.in_text && b.skip_depth == 0) {
                    scratch.clear();
                    xml::append_xml_text(scratch, ev->text);
                    push_run_text(b, scratch);
                }
                break;
            // References arrive apart from the text around them, so "a&amp;b" takes three calls. A
            // superscript still gets one pair of parentheses, because the marker stays open
            // between calls.
            case xml::EventKind::Ref:
                if (b.in_text && b.skip_depth == 0) {
                    scratch.clear();
                    xml::append_xml_reference(scratch, ev->text);
                    push_run_text(b, scratch);
                }
                break;
            default: break;
        }
    }
}

}  // namespace kelo::text
