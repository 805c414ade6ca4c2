// libFuzzer target: the readers of the service's replies take any body; an
// accepted record written out is read back the same; a failure detail is
// valid UTF-8 of at most 200 characters unless it is the record's message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "live_upload/upload_reply.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The first line, when short, plays the Content-Type.
    std::string_view content_type;
    if (const auto nl = raw.find('\n'); nl != std::string_view::npos && nl < 64) {
        content_type = raw.substr(0, nl);
        raw.remove_prefix(nl + 1);
    }
    const std::string text = kelo::live_upload::decode_response_body(raw, content_type);
    if (!kelo::utf8::is_valid(text)) std::abort();

    if (auto r = kelo::live_upload::read_upload_result(text); r.ok()) {
        const std::string again = r->to_json().dump();
        auto back = kelo::live_upload::read_upload_result(again);
        if (!back.ok() || back->to_json().dump() != again) std::abort();
    }
    const auto body = kelo::live_upload::read_error_body(text);
    const std::string detail = kelo::live_upload::failure_detail(text);
    if (!kelo::utf8::is_valid(detail) || detail.empty()) std::abort();
    if (!(body && !body->message.empty())) {
        std::size_t chars = 0;
        for (std::size_t i = 0; i < detail.size(); ++i)
            if ((static_cast<unsigned char>(detail[i]) & 0xC0) != 0x80) ++chars;
        if (chars > 200) std::abort();
    }
    return 0;
}
