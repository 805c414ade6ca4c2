/*
 * Reads one equation from the XML stream into a tree of nodes, then renders the tree recursively
 * as a single line of text. gather_math keeps the open elements on a stack and moves each into its
 * parent when it closes, so rendering starts only once the outermost element has ended. Rendering
 * chooses a form by element name and adds parentheses where the flat text would otherwise lose the
 * grouping. Names without a form of their own simply join the text of their children.
 */
#include "text_extract/ooxml/math.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "support/utf8.h"
#include "text_extract/ooxml/package.h"
#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {

MathNode new_math_node(const xml::Tag& tag) {
    MathNode node;
    node.name = utf8::to_valid_lossy(tag.local());
    // Kept for every node because property elements such as chr and pos hold their setting in this
    // attribute, where property_value looks for it.
    node.val = xml::attribute_value(tag, "val");
    return node;
}

namespace {

// Consumes the rest of an equation, `depth` elements deep at this point.
Status skip_rest(xml::XmlReader& reader, std::size_t depth) {
    // Zero is reached at the equation's own end tag, so the reader is left just behind the
    // equation and the caller can go on from there.
    while (depth > 0) {
        auto ev = reader.next();
        if (!ev) return err(malformed_xml_sentence(ev.error()));
        switch (ev->kind) {
            case xml::EventKind::Eof: return err("unterminated math element");
            case xml::EventKind::Start: ++depth; break;
            case xml::EventKind::End: --depth; break;
            default: break;
        }
    }
    return {};
}

}  // namespace

Result<std::string> gather_math(xml::XmlReader& reader, const xml::Tag& start) {
    std::vector<MathNode> stack;
    stack.push_back(new_math_node(start));
    std::size_t nodes = 1;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(malformed_xml_sentence(ev.error()));
        switch (ev->kind) {
            case xml::EventKind::Eof: return err("unterminated math element");
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                // The outermost element counts as node 1. Only a Start is held to the depth limit,
                // since an empty element is never pushed. Rendering recurses once per tree level,
                // so this limit bounds that recursion too.
                if (++nodes > kMaxMathNodes || (ev->kind == xml::EventKind::Start && stack.size() >= kMaxMathDepth)) {
                    // Too big to render: say so in the equation's place.
                    const bool opens = ev->kind == xml::EventKind::Start;
                    // The Start that broke a limit has been read but not pushed, and its End is
                    // still to come. With 1000 elements open, skipping therefore begins at depth
                    // 1001.
                    if (auto st = skip_rest(reader, stack.size() + (opens ? 1 : 0)); !st)
                        return std::move(st).take_error();
                    return std::string(kMathTooLarge);
                }
                MathNode node = new_math_node(ev->tag);
                if (ev->kind == xml::EventKind::Start) stack.push_back(std::move(node));
                else stack.back().children.push_back(std::move(node));
                break;
            }
            case xml::EventKind::End: {
                MathNode done = std::move(stack.back());
                stack.pop_back();
                if (stack.empty()) return render_math_element(done);
                stack.back().children.push_back(std::move(done));
                break;
            }
            // Text goes to the innermost open element, but rendering uses only that of t nodes, so
            // white space between other elements disappears.
            case xml::EventKind::Text: xml::append_xml_text(stack.back().text, ev->text); break;
            case xml::EventKind::Ref: xml::append_xml_reference(stack.back().text, ev->text); break;
            default: break;
        }
    }
}

namespace {

const MathNode* first_child(const MathNode& node, std::string_view name) {
    for (const auto& c : node.children) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

std::string render_child(const MathNode& node, std::string_view name) {
    const MathNode* c = first_child(node, name);
    return c ? render_math_element(*c) : std::string();
}

std::vector<std::string> render_children(const MathNode& node, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& c : node.children) {
        if (c.name == name) out.push_back(render_math_element(c));
    }
    return out;
}

// Looks two levels down, for instance naryPr, then chr, then its val. A gap anywhere gives nullopt
// and lets the caller's default apply, while a val that is present but empty is returned as it is.
std::optional<std::string> property_value(const MathNode& node, std::string_view prop, std::string_view holder) {
    const MathNode* p = first_child(node, prop);
    if (!p) return std::nullopt;
    const MathNode* h = first_child(*p, holder);
    if (!h) return std::nullopt;
    return h->val;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The period and the combining marks are included so that "2.5" or a letter with an accent placed
// on it counts as one operand and gets no parentheses.
bool is_operand_char(char32_t c) {
    if (c == '.' || (c >= 0x300 && c <= 0x36F)) return true;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

// The first parenthesis must be closed by the very last character. "(a+b)" passes, but "(a)(b)"
// falls back to depth 0 at its third character and is refused.
bool is_wholly_parenthesized(std::string_view text) {
    if (text.empty() || text.front() != '(' || text.back() != ')') return false;
    long depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') --depth;
        if (depth == 0) return i + 1 == text.size();
    }
    return false;
}

// Letters and digits stay bare and anything else is wrapped: "12" is kept, "x+1" becomes "(x+1)".
// An empty operand becomes "()", so a missing numerator still shows, as in "()/2".
std::string wrap_math_operand(std::string_view text) {
    const std::string_view t = trim_unicode_space(text);
    if (t.empty()) return "()";
    bool plain = true;
    for (std::size_t pos = 0; pos < t.size() && plain;) {
        std::size_t len = 0;
        const char32_t c = utf8::decode_one(t.substr(pos), &len);
        plain = is_operand_char(c);
        pos += len;
    }
    if (plain || is_wholly_parenthesized(t)) return std::string(t);
    return fmt::format("({})", t);
}

// Unlike an operand, a script is wrapped even when it is a single character, so x squared reads
// "x^(2)".
std::string wrap_math_script(std::string_view text) {
    const std::string_view t = trim_unicode_space(text);
    if (is_wholly_parenthesized(t)) return std::string(t);
    return fmt::format("({})", t);
}

std::string render_math_element(const MathNode& node) {
    const std::string& n = node.name;
    // Property holders are dropped before any other test so that their contents do not leak into
    // the text; property_value reads them from the tree instead.
    if (n.size() >= 2 && n.compare(n.size() - 2, 2, "Pr") == 0) return {};
    auto operand = [&](std::string_view child) { return wrap_math_operand(render_child(node, child)); };
    auto script = [&](std::string_view child) { return wrap_math_script(render_child(node, child)); };
    if (n == "t") return node.text;
    if (n == "f") return fmt::format("{}/{}", operand("num"), operand("den"));
    if (n == "sSup") return fmt::format("{}^{}", operand("e"), script("sup"));
    if (n == "sSub") return fmt::format("{}_{}", operand("e"), script("sub"));
    if (n == "sSubSup") return fmt::format("{}_{}^{}", operand("e"), script("sub"), script("sup"));
    if (n == "sPre") return fmt::format("_{}^{}{}", script("sub"), script("sup"), operand("e"));
    if (n == "rad") {
        std::string deg = render_child(node, "deg");
        // A root with a degree shows both parts, so the cube root of x is "√(3&x)". Without a
        // degree it is "√x".
        if (!deg.empty()) return fmt::format("\u221A({}&{})", deg, render_child(node, "e"));
        return fmt::format("\u221A{}", operand("e"));
    }
    if (n == "nary") {
        std::string op = property_value(node, "naryPr", "chr").value_or("\u222B");
        // A limit that renders to nothing is left out instead of shown as "()". A sum sign with
        // limits i=1 and n over i gives "∑_(i=1)^(n) i".
        if (!render_child(node, "sub").empty()) op += "_" + script("sub");
        if (!render_child(node, "sup").empty()) op += "^" + script("sup");
        return fmt::format("{} {}", op, render_child(node, "e"));
    }
    if (n == "d") {
        // With the default delimiters, two e children a and b give "(a|b)".
        return property_value(node, "dPr", "begChr").value_or("(") +
               join(render_children(node, "e"), property_value(node, "dPr", "sepChr").value_or("|")) +
               property_value(node, "dPr", "endChr").value_or(")");
    }
    if (n == "func") {
        std::string e = render_child(node, "e");
        // An argument that brings its own parenthesis follows the name directly, "sin(x)"; any
        // other gets a space, "sin x".
        const char* gap = !e.empty() && e[0] == '(' ? "" : " ";
        return render_child(node, "fName") + gap + e;
    }
    if (n == "limLow") return fmt::format("{}_{}", render_child(node, "e"), script("lim"));
    if (n == "limUpp") return fmt::format("{}^{}", render_child(node, "e"), script("lim"));
    // A combining mark attaches to the character before it, so it has to come after the operand.
    if (n == "acc") return operand("e") + property_value(node, "accPr", "chr").value_or("\u0302");
    if (n == "bar") {
        auto pos = property_value(node, "barPr", "pos");
        return operand("e") + (pos && *pos == "bot" ? "\u0332" : "\u0305");
    }
    if (n == "eqArr") return join(render_children(node, "e"), "; ");
    if (n == "m") {
        std::vector<std::string> rows;
        for (const auto& c : node.children) {
            // Rows are split by semicolons and cells by commas: a two by two matrix reads "[1, 2;
            // 3, 4]".
            if (c.name == "mr") rows.push_back(join(render_children(c, "e"), ", "));
        }
        return fmt::format("[{}]", join(rows, "; "));
    }
    std::string out;
    for (const auto& c : node.children) out += render_math_element(c);
    return out;
}

}  // namespace kelo::text
