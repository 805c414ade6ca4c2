/*
 * Turns a word-processing package into one string. The list definitions and the style-to-list map
 * are loaded first, because the body walk is handed the context they fill. Notes, headers and
 * footers are walked after the body, without that context, and appended as titled sections. A part
 * that fails to read ends the extraction with an error, whereas malformed XML in the numbering or
 * styles part is only logged.
 */
#include <map>

#include "support/log.h"
#include "text_extract/ooxml/body.h"
#include "text_extract/ooxml/roads.h"
#include "text_extract/ooxml/text_helpers.h"
#include "text_extract/text_assembly.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

Status read_numbering_definitions(OfficePackage& package, ListNumberingContext& context) {
    PartRead part = read_office_part(package, "word/numbering.xml");
    if (part.failed()) return err(std::move(part.value));
    if (part.absent()) return ok_status();
    NumberingReaderState state;
    xml::XmlReader reader(part.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) {
            KLOG(Warn, "text_extract::ooxml", "[text-extract] numbering.xml ignored: {}",
                 malformed_xml_sentence(ev.error()));
            // Definitions whose end tag was already handled stay in the context; one still open is
            // dropped along with the state.
            break;
        }
        if (ev->kind == xml::EventKind::Eof) break;
        if (ev->kind == xml::EventKind::Start) {
            on_numbering_element_start(state, ev->tag);
        } else if (ev->kind == xml::EventKind::End) {
            on_numbering_element_end(state, ev->tag.local(), context.numbering);
        } else if (ev->kind == xml::EventKind::Empty) {
            // An empty element has no End event of its own, so both handlers run here. Without the
            // second call a self-closed num would never be stored.
            on_numbering_element_start(state, ev->tag);
            on_numbering_element_end(state, ev->tag.local(), context.numbering);
        }
    }
    return ok_status();
}

namespace {
struct ParsedParagraphStyle {
    std::string style_id;
    std::optional<std::string> based_on;
    std::optional<std::string> num_id;
    std::optional<std::uint8_t> ilvl;
};

// A number above 255 counts as missing instead of being cut down: 256 would otherwise become level
// 0.
std::optional<std::uint8_t> parse_u8_value(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto n = parse_u64_plus(*v);
    if (!n || *n > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
}
}  // namespace

// Works in two passes, collecting every paragraph style before resolving any, because a style may
// be based on one that is defined later in the part.
Status read_style_numbering(OfficePackage& package, ListNumberingContext& context) {
    PartRead part = read_office_part(package, "word/styles.xml");
    if (part.failed()) return err(std::move(part.value));
    if (part.absent()) return ok_status();
    std::unordered_map<std::string, ParsedParagraphStyle> styles;
    std::optional<ParsedParagraphStyle> current;
    xml::XmlReader reader(part.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) {
            KLOG(Warn, "text_extract::ooxml", "[text-extract] styles.xml ignored: {}",
                 malformed_xml_sentence(ev.error()));
            // The context is written only by the second pass, so malformed XML leaves the style
            // map untouched, even for styles already read.
            return ok_status();
        }
        if (ev->kind == xml::EventKind::Eof) break;
        if (ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) {
            const std::string_view n = ev->tag.local();
            if (n == "style") {
                auto type = xml::attribute_value(ev->tag, "type");
                auto id = xml::attribute_value(ev->tag, "styleId");
                current.reset();
                // Other kinds of style leave current empty, which makes the branch below pass over
                // their numId, basedOn and ilvl.
                if (type && *type == "paragraph" && id) current = ParsedParagraphStyle{std::move(*id), {}, {}, {}};
            } else if (current) {
                if (n == "numId") current->num_id = xml::attribute_value(ev->tag, "val");
                else if (n == "basedOn") current->based_on = xml::attribute_value(ev->tag, "val");
                else if (n == "ilvl") current->ilvl = parse_u8_value(xml::attribute_value(ev->tag, "val"));
            }
        } else if (ev->kind == xml::EventKind::End && ev->tag.local() == "style") {
            if (current) {
                std::string key = current->style_id;
                // When a style id occurs twice, the later definition wins.
                styles.insert_or_assign(std::move(key), std::move(*current));
            }
            current.reset();
        }
    }
    for (const auto& [id, style] : styles) {
        const ParsedParagraphStyle* s = &style;
        // Climbs the basedOn chain to the nearest style that names a list. The style itself counts
        // as the first of 16, so at most 15 parents are visited, and the bound also ends a chain
        // that loops back on itself.
        for (int examined = 1; s; ++examined) {
            if (s->num_id) {
                // The level is taken from the same style that supplied the list id, or 0 if that
                // style gives none.
                context.style_numbering[id] = StyleNumbering{*s->num_id, s->ilvl.value_or(0)};
                break;
            }
            if (examined >= 16 || !s->based_on) break;
            auto next = styles.find(*s->based_on);
            s = next == styles.end() ? nullptr : &next->second;
        }
    }
    return ok_status();
}

Result<std::string> extract_docx_text(OfficePackage& package) {
    ListNumberingContext context;
    if (auto s = read_numbering_definitions(package, context); !s) return std::move(s).take_error();
    if (auto s = read_style_numbering(package, context); !s) return std::move(s).take_error();

    std::string output;
    {
        // There is no test for an absent part here: extract_ooxml_text takes this road only after
        // finding the document part.
        PartRead body = read_office_part(package, "word/document.xml");
        if (body.failed()) return err(std::move(body.value));
        auto text = walk_document_body(body.text(), &context);
        if (!text) return std::move(text).take_error();
        output = std::move(text).value();
    }
    static constexpr std::pair<const char*, const char*> kNotes[] = {{"Footnotes", "word/footnotes.xml"},
                                                                     {"Endnotes", "word/endnotes.xml"}};
    for (const auto& [title, name] : kNotes) {
        PartRead part = read_office_part(package, name);
        if (part.failed()) return err(std::move(part.value));
        if (part.absent()) continue;
        auto text = walk_document_body(part.text(), nullptr);
        if (!text) return std::move(text).take_error();
        append_text_section(output, title, *text);
    }
    std::vector<std::string> names = collect_numbered_parts(package, "word/header");
    for (auto& f : collect_numbered_parts(package, "word/footer")) names.push_back(std::move(f));
    std::string gathered;
    for (const auto& name : names) {
        PartRead part = read_office_part(package, name);
        if (part.failed()) return err(std::move(part.value));
        if (part.absent()) continue;
        auto text = walk_document_body(part.text(), nullptr);
        if (!text) return std::move(text).take_error();
        gathered += *text;
        // The newline keeps the last line of one part from running into the first line of the
        // next, so dedupe_lines gets whole lines, and gets those of all headers and footers
        // together.
        gathered.push_back('\n');
    }
    append_text_section(output, "Headers and footers", dedupe_lines(gathered));
    return output;
}

}  // namespace kelo::text
