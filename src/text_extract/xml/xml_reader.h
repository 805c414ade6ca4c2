// A streaming XML pull reader over text held in memory. Events point into
// the input; character data arrives raw and references (&name;) arrive as
// events of their own. End tags must match their start tags; input that
// ends with elements still open simply ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::text::xml {

enum class EventKind { Start, Empty, End, Text, Ref, CData, Comment, Decl, PI, DocType, Eof };

// The local name of a qualified name: what follows the first ":", or the whole name.
std::string_view local_name(std::string_view qname);

struct Tag {
    std::string_view name;   // qualified name
    std::string_view attrs;  // the raw attribute text after the name
    std::string_view local() const { return local_name(name); }
};

struct Event {
    EventKind kind = EventKind::Eof;
    Tag tag;                // Start, Empty, End (attrs empty for End)
    std::string_view text;  // Text: raw data; Ref: the name between & and ;; CData, Comment, PI...: the content
};

class XmlReader {
public:
    explicit XmlReader(std::string_view input);
    // The next event; errors are texts describing the fault.
    Result<Event> next();
    std::size_t depth() const { return open_.size(); }
    // Right after a Start event: reads on past the element's End (or to the
    // end of the input), so that nothing inside it is seen.
    Status skip_element();

private:
    Error fail(std::string what) const;
    std::string_view in_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
};

struct Attribute {
    std::string_view name;
    std::string_view raw_value;
};

// Walks the attributes of a tag in document order; malformed attributes are
// skipped. The callback returns false to stop.
template <class F>
void for_each_attribute(std::string_view attrs, F&& f);

// Resolves the five predefined entities and character references; none when
// the text holds any other entity, an unclosed "&" or an invalid reference.
std::optional<std::string> unescape(std::string_view raw);

// The value of the first attribute whose local name is `name`, unescaped.
std::optional<std::string> attribute_value(const Tag& tag, std::string_view name);
// The raw (still escaped) value of the first attribute whose local name is `name`.
std::optional<std::string_view> raw_attribute(const Tag& tag, std::string_view name);
// The value of the first attribute with a prefixed name whose local name is "id".
std::optional<std::string> prefixed_id_attribute(const Tag& tag);

// Appends the character a reference stands for; false (nothing appended)
// when the name is no predefined entity and no valid character reference.
bool append_xml_reference(std::string& out, std::string_view name);
// UTF-8 validity with a fast path for ASCII runs.
bool is_valid_utf8(std::string_view s);

// Appends raw character data when it is valid UTF-8; nothing otherwise.
void append_xml_text(std::string& out, std::string_view raw);

namespace detail {
// Parses one attribute starting at pos; returns false at the end. `ok` is
// false for a malformed attribute that was skipped.
bool next_attribute(std::string_view attrs, std::size_t& pos, Attribute& out, bool& ok);
}  // namespace detail

template <class F>
void for_each_attribute(std::string_view attrs, F&& f) {
    // Every lookup stops at its first match, so a repeated name can never be
    // the one that answers; repeats need no tracking here.
    std::size_t pos = 0;
    Attribute a;
    bool ok = true;
    while (detail::next_attribute(attrs, pos, a, ok)) {
        if (!ok) continue;
        if (!f(a)) return;
    }
}

}  // namespace kelo::text::xml
