#include <unicode/uchar.h>

#include "host/shell.h"
#include "support/utf8.h"

namespace kelo::host {

namespace {

bool ascii_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

}  // namespace

Status check_event_name(const std::string& name) {
    const std::string_view rest(name);
    for (std::size_t i = 0; i < rest.size();) {
        const auto c = static_cast<unsigned char>(rest[i]);
        bool ok = false;
        std::size_t len = 1;
        if (c < 0x80) {
            ok = ascii_name_char(c);
        } else {
            // Letters (the Alphabetic property) and decimal digits of every
            // script; an ill-formed sequence decodes as U+FFFD, which is neither.
            const char32_t cp = utf8::decode_one(rest.substr(i), &len);
            ok = cp != 0xFFFD && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_POSIX_ALNUM);
        }
        if (!ok) return err("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + name);
        i += len;
    }
    return {};
}

}  // namespace kelo::host
