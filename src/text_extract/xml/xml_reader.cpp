#include "text_extract/xml/xml_reader.h"

#include <fmt/format.h>

#include <cstring>

#include "support/utf8.h"

namespace kelo::text::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
        if (a != prefix[i]) return false;
    }
    return true;
}

// Resolves a reference name (the text between "&" and ";") to a scalar value.
std::optional<char32_t> resolve_reference(std::string_view name) {
    if (name == "lt") return U'<';
    if (name == "gt") return U'>';
    if (name == "amp") return U'&';
    if (name == "apos") return U'\'';
    if (name == "quot") return U'"';
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > 0x10FFFF) return std::nullopt;
    }
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
    return static_cast<char32_t>(v);
}

}  // namespace

std::string_view local_name(std::string_view qname) {
    // Names are short: a plain scan beats a library search call here.
    for (std::size_t i = 0; i < qname.size(); ++i) {
        if (qname[i] == ':') return qname.substr(i + 1);
    }
    return qname;
}

XmlReader::XmlReader(std::string_view input) : in_(input) {
    if (in_.size() >= 3 && std::memcmp(in_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
}

Error XmlReader::fail(std::string what) const { return err(fmt::format("{} (at byte {})", what, pos_)); }

Status XmlReader::skip_element() {
    const std::size_t level = depth();
    while (depth() >= level) {
        auto ev = next();
        if (!ev) return err(ev.error());
        if (ev->kind == EventKind::Eof) break;
    }
    return {};
}

Result<Event> XmlReader::next() {
    Event ev;
    if (pos_ >= in_.size()) return ev;  // Eof
    const char* s = in_.data();
    const std::size_t n = in_.size();
    if (s[pos_] == '&') {
        std::size_t i = pos_ + 1;
        while (i < n && s[i] != ';' && s[i] != '<' && s[i] != '&' && !is_space(s[i])) ++i;
        if (i >= n || s[i] != ';') return fail("unclosed reference");
        ev.kind = EventKind::Ref;
        ev.text = in_.substr(pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        return ev;
    }
    if (s[pos_] != '<') {
        std::size_t i = pos_;
        while (i < n && s[i] != '<' && s[i] != '&') ++i;
        ev.kind = EventKind::Text;
        ev.text = in_.substr(pos_, i - pos_);
        pos_ = i;
        return ev;
    }
    std::string_view rest = in_.substr(pos_);
    auto closed_by = [&](std::string_view open, std::string_view close, EventKind kind) -> Result<Event> {
        const std::size_t end = rest.find(close, open.size());
        if (end == std::string_view::npos) return fail(fmt::format("unclosed {}", open));
        Event e;
        e.kind = kind;
        e.text = rest.substr(open.size(), end - open.size());
        pos_ += end + close.size();
        return e;
    };
    if (rest.size() >= 2 && rest[1] == '?') {
        const bool decl = rest.size() >= 6 && rest.substr(2, 3) == "xml" && (is_space(rest[5]) || rest[5] == '?');
        return closed_by("<?", "?>", decl ? EventKind::Decl : EventKind::PI);
    }
    if (rest.size() >= 2 && rest[1] == '!') {
        if (rest.substr(0, 4) == "<!--") return closed_by("<!--", "-->", EventKind::Comment);
        if (rest.substr(0, 9) == "<![CDATA[") return closed_by("<![CDATA[", "]]>", EventKind::CData);
        if (starts_with_ci(rest.substr(2), "DOCTYPE")) {
            int brackets = 0;
            char quote = 0;
            for (std::size_t i = 9; i < rest.size(); ++i) {
                const char c = rest[i];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    if (brackets > 0) --brackets;
                } else if (c == '>' && brackets == 0) {
                    ev.kind = EventKind::DocType;
                    ev.text = rest.substr(9, i - 9);
                    pos_ += i + 1;
                    return ev;
                }
            }
            return fail("unclosed <!DOCTYPE");
        }
        return fail("unknown markup after <!");
    }
    if (rest.size() >= 2 && rest[1] == '/') {
        const std::size_t end = rest.find('>');
        if (end == std::string_view::npos) return fail("unclosed end tag");
        std::string_view name = rest.substr(2, end - 2);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        if (open_.empty()) return fail(fmt::format("unmatched end tag `</{}>`", name));
        if (open_.back() != name) {
            return fail(fmt::format("ill-formed document: expected `</{}>`, but `</{}>` was found", open_.back(), name));
        }
        open_.pop_back();
        ev.kind = EventKind::End;
        ev.tag.name = name;
        pos_ += end + 1;
        return ev;
    }
    // Start or empty-element tag: find the closing ">" outside quoted values.
    char quote = 0;
    std::size_t end = 1;
    for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (end >= rest.size()) return fail("unclosed tag");
    std::string_view inner = rest.substr(1, end - 1);
    const bool empty = !inner.empty() && inner.back() == '/';
    if (empty) inner.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < inner.size() && !is_space(inner[name_end])) ++name_end;
    if (name_end == 0) return fail("tag without a name");
    ev.kind = empty ? EventKind::Empty : EventKind::Start;
    ev.tag.name = inner.substr(0, name_end);
    ev.tag.attrs = inner.substr(name_end);
    if (!empty) open_.push_back(ev.tag.name);
    pos_ += end + 1;
    return ev;
}

namespace detail {

bool next_attribute(std::string_view a, std::size_t& pos, Attribute& out, bool& ok) {
    while (pos < a.size() && is_space(a[pos])) ++pos;
    if (pos >= a.size()) return false;
    ok = false;
    auto skip_token = [&] {
        while (pos < a.size() && !is_space(a[pos])) ++pos;
    };
    const std::size_t name_start = pos;
    while (pos < a.size() && !is_space(a[pos]) && a[pos] != '=' && a[pos] != '"' && a[pos] != '\'') ++pos;
    if (pos == name_start) {
        ++pos;
        skip_token();
        return true;
    }
    out.name = a.substr(name_start, pos - name_start);
    while (pos < a.size() && is_space(a[pos])) ++pos;
    if (pos >= a.size() || a[pos] != '=') return true;  // attribute without a value
    ++pos;
    while (pos < a.size() && is_space(a[pos])) ++pos;
    if (pos >= a.size() || (a[pos] != '"' && a[pos] != '\'')) {
        skip_token();
        return true;
    }
    const char q = a[pos];
    const std::size_t close = a.find(q, pos + 1);
    if (close == std::string_view::npos) {
        pos = a.size();
        return true;
    }
    out.raw_value = a.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    ok = true;
    return true;
}

}  // namespace detail

std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t amp = raw.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            break;
        }
        out.append(raw.substr(pos, amp - pos));
        std::size_t semi = amp + 1;
        while (semi < raw.size() && raw[semi] != ';' && raw[semi] != '&') ++semi;
        if (semi >= raw.size() || raw[semi] != ';') return std::nullopt;
        auto c = resolve_reference(raw.substr(amp + 1, semi - amp - 1));
        if (!c) return std::nullopt;
        utf8::append(out, *c);
        pos = semi + 1;
    }
    return out;
}

std::optional<std::string> attribute_value(const Tag& tag, std::string_view name) {
    std::optional<std::string> result;
    for_each_attribute(tag.attrs, [&](const Attribute& a) {
        if (local_name(a.name) != name) return true;
        result = unescape(a.raw_value);
        if (result && !utf8::is_valid(*result)) result.reset();
        return false;
    });
    return result;
}

std::optional<std::string_view> raw_attribute(const Tag& tag, std::string_view name) {
    std::optional<std::string_view> result;
    for_each_attribute(tag.attrs, [&](const Attribute& a) {
        if (local_name(a.name) != name) return true;
        result = a.raw_value;
        return false;
    });
    return result;
}

std::optional<std::string> prefixed_id_attribute(const Tag& tag) {
    std::optional<std::string> result;
    for_each_attribute(tag.attrs, [&](const Attribute& a) {
        if (a.name.find(':') == std::string_view::npos || local_name(a.name) != "id") return true;
        result = unescape(a.raw_value);
        return false;
    });
    return result;
}

bool append_xml_reference(std::string& out, std::string_view name) {
    if (!utf8::is_valid(name)) return false;
    auto c = resolve_reference(name);
    if (!c) return false;
    utf8::append(out, *c);
    return true;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return false;
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

void append_xml_text(std::string& out, std::string_view raw) {
    if (is_valid_utf8(raw)) out.append(raw);
}

}  // namespace kelo::text::xml
