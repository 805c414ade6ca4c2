/*
 * Parses a show request as one JSON document by recursive descent, then picks out its files,
 * subtitle and width. The parse functions share one reader: each starts at its position, advances
 * past what it accepts and returns false at the first error, which ends the whole parse.
 * json_parse_value chooses a parser by the first character, and arrays and objects call it again
 * for their contents, with DepthGuard bounding the recursion. parse_show_request works on the
 * finished tree and writes its result only on success.
 */
#include "bellwick/core/json_reader.h"

#include "bellwick/core/utf8.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

namespace bellwick {
namespace {

// Accepts 0x09 through 0x0D, so vertical tab and form feed count as space besides JSON's own four
// characters.
bool is_space(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

void skip_space(JsonReader& r) {
    while (r.position < r.input.size() && is_space(static_cast<unsigned char>(r.input[r.position]))) ++r.position;
}

bool at_end(const JsonReader& r) { return r.position >= r.input.size(); }
// The caller must rule out at_end first; there is no bounds check here.
char peek(const JsonReader& r) { return r.input[r.position]; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers are read in the "C" locale whatever the process has set.
locale_t c_locale() {
    // Created once on first use and kept for the life of the process.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Counts one level of nesting; false when the bound is passed.
struct DepthGuard {
    // The count rises even when the bound is passed, because the destructor lowers it in either
    // case. Depth 64 is accepted and 65 fails.
    explicit DepthGuard(JsonReader& r) : reader(r) { ok = ++reader.depth <= kMaxJsonDepth; }
    ~DepthGuard() { --reader.depth; }
    JsonReader& reader;
    bool ok;
};

bool match_literal(JsonReader& r, std::string_view word) {
    // substr stops at the end of the input, so a cut-off word just compares unequal. The position
    // moves only on a match; in "truex" the leftover x is rejected by the caller.
    if (r.input.substr(r.position, word.size()) != word) return false;
    r.position += word.size();
    return true;
}

}  // namespace

bool json_read_hex4(JsonReader& r, uint32_t& unit) {
    // The position never passes the input's size, so this subtraction cannot wrap.
    if (r.input.size() - r.position < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = r.input[r.position++];
        // Each digit shifts the earlier ones up four bits: "00e9" gives 0xE9. unit is written only
        // after all four digits are good.
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
        else return false;
    }
    unit = v;
    return true;
}

bool json_parse_string(JsonReader& r, std::string& out) {
    if (at_end(r) || peek(r) != '"') return false;
    ++r.position;
    out.clear();
    for (;;) {
        if (at_end(r)) return false;
        const auto c = static_cast<unsigned char>(r.input[r.position++]);
        if (c == '"') return true;
        // Raw control bytes must be written as escapes. Bytes from 0x80 up are copied as they are,
        // with no UTF-8 check here.
        if (c < 0x20) return false;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (at_end(r)) return false;
        const char e = r.input[r.position++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '/': out.push_back('/'); break;
            case '\\': out.push_back('\\'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t unit = 0;
                if (!json_read_hex4(r, unit)) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // A high surrogate needs six more characters: a backslash, a u and four digits
                    // of the low half.
                    if (r.input.size() - r.position < 6 || r.input[r.position] != '\\' ||
                        r.input[r.position + 1] != 'u')
                        return false;
                    r.position += 2;
                    uint32_t low = 0;
                    if (!json_read_hex4(r, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 +
                    // 0x200 = 0x1F600.
                    unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
                }
                append_utf8(out, unit);
                break;
            }
            default: return false;
        }
    }
}

// Walks the JSON number grammar first and converts afterwards, so forms that only strtod would
// take, such as hex or "inf", never reach it.
bool json_parse_number(JsonReader& r, double& out) {
    const std::size_t start = r.position;
    if (!at_end(r) && peek(r) == '-') ++r.position;
    if (at_end(r)) return false;
    // A leading zero takes no further integer digits: "012" stops after the 0, and the caller then
    // fails on the 1.
    if (peek(r) == '0') {
        ++r.position;
    } else if (peek(r) >= '1' && peek(r) <= '9') {
        while (!at_end(r) && is_digit(peek(r))) ++r.position;
    } else {
        return false;
    }
    if (!at_end(r) && peek(r) == '.') {
        ++r.position;
        if (at_end(r) || !is_digit(peek(r))) return false;
        while (!at_end(r) && is_digit(peek(r))) ++r.position;
    }
    if (!at_end(r) && (peek(r) == 'e' || peek(r) == 'E')) {
        ++r.position;
        if (!at_end(r) && (peek(r) == '+' || peek(r) == '-')) ++r.position;
        if (at_end(r) || !is_digit(peek(r))) return false;
        while (!at_end(r) && is_digit(peek(r))) ++r.position;
    }
    // strtod_l needs a terminated string, which a view into the input is not.
    const std::string digits(r.input.substr(start, r.position - start));
    // A number too large for a double becomes infinity and still parses; the width check in
    // parse_show_request filters that out.
    out = strtod_l(digits.c_str(), nullptr, c_locale());
    return true;
}

bool json_parse_array(JsonReader& r, JsonValue& out) {
    if (at_end(r) || peek(r) != '[') return false;
    DepthGuard guard(r);
    if (!guard.ok) return false;
    ++r.position;
    out = JsonValue{};
    out.kind = JsonValue::Array;
    skip_space(r);
    // The empty array is handled here because the loop demands an item. For the same reason "[1,]"
    // fails: after the comma, json_parse_value meets the bracket.
    if (!at_end(r) && peek(r) == ']') {
        ++r.position;
        return true;
    }
    for (;;) {
        JsonValue item;
        if (!json_parse_value(r, item)) return false;
        out.items.push_back(std::move(item));
        skip_space(r);
        if (at_end(r)) return false;
        const char c = r.input[r.position++];
        if (c == ']') return true;
        if (c != ',') return false;
    }
}

bool json_parse_object(JsonReader& r, JsonValue& out) {
    if (at_end(r) || peek(r) != '{') return false;
    DepthGuard guard(r);
    if (!guard.ok) return false;
    ++r.position;
    out = JsonValue{};
    out.kind = JsonValue::Object;
    skip_space(r);
    if (!at_end(r) && peek(r) == '}') {
        ++r.position;
        return true;
    }
    for (;;) {
        // json_parse_string expects the quote right at the position, whereas json_parse_value
        // skips space by itself.
        skip_space(r);
        std::string name;
        if (!json_parse_string(r, name)) return false;
        skip_space(r);
        if (at_end(r) || peek(r) != ':') return false;
        ++r.position;
        JsonValue value;
        if (!json_parse_value(r, value)) return false;
        // A repeated name overwrites the earlier value, so {"a":1,"a":2} yields 2.
        out.members[std::move(name)] = std::move(value);
        skip_space(r);
        if (at_end(r)) return false;
        const char c = r.input[r.position++];
        if (c == '}') return true;
        if (c != ',') return false;
    }
}

bool json_parse_value(JsonReader& r, JsonValue& out) {
    skip_space(r);
    if (at_end(r)) return false;
    const char c = peek(r);
    if (c == '"') {
        out = JsonValue{};
        out.kind = JsonValue::String;
        return json_parse_string(r, out.text);
    }
    if (c == '{') return json_parse_object(r, out);
    if (c == '[') return json_parse_array(r, out);
    if (c == '-' || is_digit(c)) {
        out = JsonValue{};
        out.kind = JsonValue::Number;
        return json_parse_number(r, out.number);
    }
    // The reset leaves kind Null and boolean false, so "null" and "false" need no further values
    // set.
    out = JsonValue{};
    if (match_literal(r, "true")) {
        out.kind = JsonValue::Bool;
        out.boolean = true;
        return true;
    }
    if (match_literal(r, "false")) {
        out.kind = JsonValue::Bool;
        return true;
    }
    return match_literal(r, "null");
}

bool json_parse_document(JsonReader& r, JsonValue& out) {
    skip_space(r);
    if (!json_parse_value(r, out)) return false;
    skip_space(r);
    // Only space may follow the value, so "{} x" is refused.
    return at_end(r);
}

const JsonValue* json_find_member(const JsonValue& value, std::string_view name) {
    if (value.kind != JsonValue::Object) return nullptr;
    const auto it = value.members.find(std::string(name));
    // The pointer refers into value and holds only while that object is alive and its members
    // unchanged.
    return it == value.members.end() ? nullptr : &it->second;
}

std::string json_string_member(const JsonValue& value, std::string_view name) {
    const JsonValue* m = json_find_member(value, name);
    // A missing member and one of another type both give an empty string, which the file check
    // below treats as absent.
    return m && m->kind == JsonValue::String ? m->text : std::string();
}

bool parse_show_request(std::string_view text, FileNotificationPayload& out) {
    JsonReader reader{text};
    JsonValue doc;
    if (!json_parse_document(reader, doc) || doc.kind != JsonValue::Object) return false;
    const JsonValue* files = json_find_member(doc, "files");
    if (!files || files->kind != JsonValue::Array) return false;
    FileNotificationPayload parsed;
    for (const JsonValue& item : files->items) {
        // An item that is not an object is skipped without failing the request.
        if (item.kind != JsonValue::Object) continue;
        FileEntry entry{json_string_member(item, "id"), json_string_member(item, "fileName"),
                        json_string_member(item, "filePath"), json_string_member(item, "docType"),
                        json_string_member(item, "extension")};
        // A path is handed to the file manager and back to the program; one
        // with a NUL byte would name another file there.
        if (entry.filePath.find('\0') != std::string::npos) return false;
        // An entry lacking an id, name or path is skipped; docType and extension may be empty.
        if (!entry.id.empty() && !entry.fileName.empty() && !entry.filePath.empty())
            parsed.files.push_back(std::move(entry));
    }
    if (const JsonValue* s = json_find_member(doc, "subtitle"); s && s->kind == JsonValue::String) {
        parsed.has_subtitle = true;
        parsed.subtitle = s->text;
    }
    // An unusable width is ignored, not refused: 0, -5 or 20000 leaves has_width false, and the
    // manager falls back to its configured width.
    if (const JsonValue* w = json_find_member(doc, "width");
        w && w->kind == JsonValue::Number && std::isfinite(w->number) && w->number > 0 &&
        w->number <= kMaxRequestWidthDip) {
        parsed.has_width = true;
        parsed.width = w->number;
    }
    if (parsed.files.empty()) return false;
    out = std::move(parsed);
    return true;
}

}  // namespace bellwick
