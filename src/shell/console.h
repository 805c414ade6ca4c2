// Turning the bytes a console program printed into text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text_extract/encoding/encoding.h"

namespace kelo::shell {

// The encoding that decodes an OEM code page, or none when the page has no
// decoder of its own (437, 850 and the other DOS pages among them).
std::optional<text::encoding::Encoding> oem_encoding(std::uint32_t code_page);

// The system's OEM code page. Windows asks GetOEMCP; here the console speaks
// UTF-8 (65001) unless set_oem_code_page says otherwise.
std::uint32_t oem_code_page();
// Replaces the OEM code page (nullopt restores the system's); for tests.
void set_oem_code_page(std::optional<std::uint32_t> code_page);

// Valid UTF-8 stays as it is (a byte order mark included); anything else is
// decoded in the OEM code page's encoding without byte-order-mark handling,
// or as UTF-8 with U+FFFD for each maximal invalid sequence when the page has
// no encoding.
std::string decode_console_output(std::string_view bytes, std::uint32_t code_page);
std::string decode_console_output(std::string_view bytes);

}  // namespace kelo::shell
