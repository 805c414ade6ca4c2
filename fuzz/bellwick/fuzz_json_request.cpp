// The card library's JSON reader and show request on arbitrary bytes: no
// crash, and what it accepts keeps the request's rules. Every accepted text
// also survives the action writer's escaping and a read back.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bellwick/core/card_input.h"
#include "bellwick/core/json_reader.h"
#include "fuzz/bellwick/check.h"

using namespace bellwick;

namespace {

void check_round_trip(const std::string& bytes) {
    const std::string quoted = "\"" + json_escape(bytes) + "\"";
    JsonReader r{quoted};
    JsonValue v;
    check(json_parse_document(r, v));
    check(v.kind == JsonValue::String && v.text == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    JsonReader reader{text};
    JsonValue doc;
    const bool parsed = json_parse_document(reader, doc);

    FileNotificationPayload request;
    if (!parse_show_request(text, request)) return 0;
    check(parsed && doc.kind == JsonValue::Object);
    check(!request.files.empty());
    for (const FileEntry& f : request.files) {
        check(!f.id.empty() && !f.fileName.empty() && !f.filePath.empty());
        check(f.filePath.find('\0') == std::string::npos);
        check_round_trip(f.id);
        check_round_trip(f.fileName);
        check_round_trip(f.filePath);
    }
    if (request.has_width) check(std::isfinite(request.width) && request.width > 0 && request.width <= kMaxRequestWidthDip);
    if (request.has_subtitle) check_round_trip(request.subtitle);
    return 0;
}
