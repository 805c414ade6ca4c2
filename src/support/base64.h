// Standard Base64 with padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::support {

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `text`.
void base64_append(std::string& text, std::string_view bytes);
// Fails on a length that is not a multiple of four, a symbol outside the
// alphabet, or padding anywhere but the last two places.
Result<std::string> base64_decode(std::string_view text);

}  // namespace kelo::support
