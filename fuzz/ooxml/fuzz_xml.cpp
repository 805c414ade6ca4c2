// The XML pull reader and the attribute lookups over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text_extract/xml/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kelo::text::xml::XmlReader reader(text);
    std::string sink;
    // The bound ends the run even if the reader kept yielding events without reaching Eof. A read
    // failure stops it too, since malformed text is an expected outcome here.
    for (int i = 0; i < 1000000; ++i) {
        auto ev = reader.next();
        if (!ev || ev->kind == kelo::text::xml::EventKind::Eof) break;
        if (ev->kind == kelo::text::xml::EventKind::Start || ev->kind == kelo::text::xml::EventKind::Empty) {
            (void)kelo::text::xml::attribute_value(ev->tag, "val");
            (void)kelo::text::xml::prefixed_id_attribute(ev->tag);
        } else if (ev->kind == kelo::text::xml::EventKind::Ref) {
            // The sink is never cleared, so each reference is appended after the text of the
            // earlier ones.
            kelo::text::xml::append_xml_reference(sink, ev->text);
        }
    }
    return 0;
}
