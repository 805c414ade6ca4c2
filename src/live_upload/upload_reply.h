// What the service answers to an upload: its record of the stored material,
// or an error record with a failure status, read strictly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace kelo::live_upload {

struct UploadResult {
    std::string material_id;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::string mime;
    std::optional<std::uint32_t> pages;
    bool dedup = false;
    // Members in declaration order; "pages" left out without a value.
    Value to_json() const;
};

struct ErrorBody {
    std::string code;
    std::string message;
};

// One JSON object with the four required members, "pages" (a u32 or null) and
// "dedup" (a boolean, false when absent); other members are ignored. A known
// member given twice or of the wrong type, or anything after the object but
// white space, fails with a text that names the fault.
Result<UploadResult> read_upload_result(std::string_view text);

// An object whose "code" and "message" are strings when present (absent
// reads as ""); nullopt for anything else.
std::optional<ErrorBody> read_error_body(std::string_view text);

// What a failure status is reported with: the error record's message (with
// its code in parentheses when it has one), else at most 200 characters of the
// trimmed body, else "empty response".
std::string failure_detail(std::string_view body);

// The response body as text: a byte order mark decides the encoding, else the
// Content-Type's charset (any label of the Encoding Standard, read by the text
// decoders' own label table), else UTF-8; malformed sequences become U+FFFD.
std::string decode_response_body(std::string_view bytes, std::string_view content_type);

}  // namespace kelo::live_upload
