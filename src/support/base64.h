// Standard Base64 with padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::support {

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `text`.
void base64_append(std::string& text, std::string_view bytes);

// Encodes bytes that arrive in parts, each part's text decoding on its own:
// a part's text holds whole groups of three bytes, the rest waits for the
// next part, and `finish` pads the end.
class Base64Stream {
public:
    // Appends the text of the whole groups that `bytes` completes.
    void append(std::string& text, std::string_view bytes);
    // Appends the text of the bytes still waiting, padded.
    void finish(std::string& text);
    // Bytes waiting for a whole group (0 to 2).
    std::size_t pending() const { return carried_; }

private:
    unsigned char carry_[2] = {};
    std::size_t carried_ = 0;
};

// Fails on a length that is not a multiple of four, a symbol outside the
// alphabet, or padding anywhere but the last two places.
Result<std::string> base64_decode(std::string_view text);

}  // namespace kelo::support
