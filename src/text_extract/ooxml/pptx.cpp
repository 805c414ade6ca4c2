/*
 * Extracts the text of a presentation slide by slide under numbered headings. The slide order
 * comes from the sldId entries of the presentation part, whose relationship ids are looked up in
 * its relationships to get part names. Each slide is then read and walked as a document body, and
 * one that cannot be read or parsed fails the whole extraction.
 */
#include <fmt/format.h>

#include "text_extract/ooxml/body.h"
#include "text_extract/ooxml/roads.h"
#include "text_extract/sheet/sheet_text.h"
#include "text_extract/text_extract.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

Result<std::string> extract_pptx_text(OfficePackage& package) {
    auto rels = read_part_relationships(package, "ppt/presentation.xml");
    if (!rels) return std::move(rels).take_error();
    PartRead presentation = read_office_part(package, "ppt/presentation.xml");
    if (presentation.failed()) return err(std::move(presentation.value));

    std::vector<std::string> slides;
    xml::XmlReader reader(presentation.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(malformed_xml_sentence(ev.error()));
        if (ev->kind == xml::EventKind::Eof) break;
        if ((ev->kind == xml::EventKind::Start || ev->kind == xml::EventKind::Empty) && ev->tag.local() == "sldId") {
            auto id = xml::prefixed_id_attribute(ev->tag);
            if (!id) continue;
            auto it = rels->find(*id);
            if (it != rels->end()) slides.push_back(it->second);
        }
    }
    // Without a single usable entry, the slide parts are taken in the order of their file numbers.
    if (slides.empty()) slides = collect_numbered_parts(package, "ppt/slides/slide");

    std::string output;
    std::uint64_t number = 0;
    for (const auto& name : slides) {
        // Tested between slides only, so the output may pass the limit by the last slide added.
        if (output.size() > MAX_EXTRACTED_TEXT_BYTES) break;
        // Counted before the absent and empty checks, so a skipped slide still uses up its number.
        ++number;
        PartRead part = read_office_part(package, name);
        if (part.failed()) return err(std::move(part.value));
        if (part.absent()) continue;
        auto text = walk_document_body(part.text(), nullptr);
        if (!text) return std::move(text).take_error();
        const std::string_view trimmed = trim_unicode_space(*text);
        if (!trimmed.empty()) output += fmt::format("--- Slide {} ---\n{}\n\n", number, trimmed);
    }
    return output;
}

}  // namespace kelo::text
