/*
 * Turns the bytes of an upload reply into text and reads that text as a success record or an error
 * record. Both readers go through one parse step, which returns the JSON tree together with the
 * top-level member names, so a repeated member can be refused although the tree shows no trace of
 * it. Success reading stops at the first fault and names it; error reading gives up without a
 * reason, and the failure text then falls back to the body itself. That fallback expects text that
 * has already been decoded to UTF-8.
 */
#include "live_upload/upload_reply.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "support/json_describe.h"
#include "support/utf8.h"
#include "text_extract/encoding/encoding.h"

namespace kelo::live_upload {

namespace {

using text::encoding::Encoding;

using json::describe_unexpected;

// Parses one JSON value and lists the top-level member names of an object
// in their order, repeats included (the tree keeps only the last of a repeat).
struct Parsed {
    Value value;
    std::vector<std::string> keys;
};

Result<Parsed> parse(std::string_view text) {
    Parsed out;
    auto callback = [&out](int depth, Value::parse_event_t event, Value& parsed) {
        // Depth 1 is the outermost object, so {"bytes":1,"x":{"bytes":2}} records "bytes" and "x"
        // once each, and the nested "bytes" does not count as a repeat.
        if (event == Value::parse_event_t::key && depth == 1) out.keys.push_back(parsed.get<std::string>());
        // Returning true keeps the element in the tree; the callback only observes.
        return true;
    };
    try {
        // The two flags make a syntax error throw, which the catch below relies on, and make
        // comments in the text a syntax error.
        out.value = Value::parse(text.begin(), text.end(), callback, true, false);
    } catch (const Value::exception& e) {  // parse_error, and out_of_range for a number like 1e999
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at ..." without the tag.
        if (const auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        return err(std::move(what));
    }
    return out;
}

bool repeated(const std::vector<std::string>& keys, const char* key) {
    return std::count(keys.begin(), keys.end(), key) > 1;
}

Error invalid(const Value& v, const char* expected, const char* key) {
    return err(fmt::format("invalid type: {}, expected {} for field `{}`", describe_unexpected(v), expected, key));
}

}  // namespace

Value UploadResult::to_json() const {
    Value v = Value::object();
    v["material_id"] = material_id;
    v["sha256"] = sha256;
    v["bytes"] = bytes;
    v["mime"] = mime;
    if (pages) v["pages"] = *pages;
    v["dedup"] = dedup;
    return v;
}

// The first fault found is the one reported: the shape of the value, then repeats, then the fields
// one after another.
Result<UploadResult> read_upload_result(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::move(parsed).take_error();
    const Value& v = parsed->value;
    if (!v.is_object()) return err(fmt::format("invalid type: {}, expected struct UploadResult", describe_unexpected(v)));
    // Repeats have to be found in the key list, since a lookup in the tree would quietly give the
    // last value.
    for (const char* key : {"material_id", "sha256", "bytes", "mime", "pages", "dedup"})
        if (repeated(parsed->keys, key)) return err(fmt::format("duplicate field `{}`", key));
    UploadResult r;
    for (auto [key, into] : {std::pair{"material_id", &r.material_id}, std::pair{"sha256", &r.sha256}}) {
        const auto it = v.find(key);
        if (it == v.end()) return err(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return invalid(*it, "a string", key);
        *into = it->get<std::string>();
    }
    const auto bytes = v.find("bytes");
    if (bytes == v.end()) return err("missing field `bytes`");
    // The parser marks only non-negative integers that fit 64 bits as unsigned, so -1, 12.0 and
    // "12" are all refused here.
    if (!bytes->is_number_unsigned()) return invalid(*bytes, "u64", "bytes");
    r.bytes = bytes->get<std::uint64_t>();
    const auto mime = v.find("mime");
    if (mime == v.end()) return err("missing field `mime`");
    if (!mime->is_string()) return invalid(*mime, "a string", "mime");
    r.mime = mime->get<std::string>();
    // An explicit null counts as absent and leaves the optional empty.
    if (const auto pages = v.find("pages"); pages != v.end() && !pages->is_null()) {
        // The range test comes before the narrowing cast: 4294967295 passes, while 4294967296
        // would wrap to 0 and is refused.
        if (!pages->is_number_unsigned() || pages->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return invalid(*pages, "u32", "pages");
        r.pages = static_cast<std::uint32_t>(pages->get<std::uint64_t>());
    }
    // Unlike "pages", a null "dedup" is a type error; only a missing one keeps the default false.
    if (const auto dedup = v.find("dedup"); dedup != v.end()) {
        if (!dedup->is_boolean()) return invalid(*dedup, "a boolean", "dedup");
        r.dedup = dedup->get<bool>();
    }
    return r;
}

// The parser's message is dropped, because a body that is no error record is an ordinary case for
// failure_detail. An empty object still yields a record, with both strings empty.
std::optional<ErrorBody> read_error_body(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    ErrorBody body;
    for (auto [key, into] : {std::pair{"code", &body.code}, std::pair{"message", &body.message}}) {
        if (repeated(parsed->keys, key)) return std::nullopt;
        const auto it = parsed->value.find(key);
        if (it == parsed->value.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *into = it->get<std::string>();
    }
    return body;
}

namespace {

// Takes a decoded code point, not a byte: 0xA0 is a no-break space as a code point but may also be
// a trailing byte inside another character.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Counted in code points, so the resulting text can be longer than this in bytes.
constexpr std::size_t kDetailChars = 200;

}  // namespace

std::string failure_detail(std::string_view body) {
    if (auto eb = read_error_body(body); eb && !eb->message.empty())
        return eb->code.empty() ? eb->message : fmt::format("{} ({})", eb->message, eb->code);
    // The body is valid UTF-8 here (decode_response_body made it so).
    std::vector<std::pair<std::size_t, std::size_t>> chars;  // offset, length
    // Records where each character starts and how long it is, so that trimming and cutting below
    // never split one.
    for (std::size_t i = 0; i < body.size();) {
        std::size_t len = 0;
        utf8::decode_one(body.substr(i), &len);
        chars.emplace_back(i, len);
        i += len;
    }
    std::size_t first = 0;
    std::size_t last = chars.size();
    auto white = [&](std::size_t k) {
        std::size_t len = 0;
        return is_white_space(utf8::decode_one(body.substr(chars[k].first), &len));
    };
    while (first < last && white(first)) ++first;
    while (last > first && white(last - 1)) --last;
    if (first == last) return "empty response";
    // The cut follows the trim, so leading white space does not use up the allowance. For "  ab "
    // the range is first 2, last 4, which gives bytes 2 to 4, "ab".
    last = std::min(last, first + kDetailChars);
    const std::size_t from = chars[first].first;
    const std::size_t to = chars[last - 1].first + chars[last - 1].second;
    return std::string(body.substr(from, to - from));
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The charset parameter of a Content-Type value, unquoted.
std::string_view charset_of(std::string_view content_type) {
    // Lowering keeps every byte position, so an offset found in the copy is valid in the original,
    // and the returned view points into the caller's string rather than this local.
    const std::string l = lower(content_type);
    auto at = l.find("charset=");
    if (at == std::string::npos) return {};
    // Skips the 8 characters of "charset=". From text/html; Charset="UTF-8"; x=1 the steps leave
    // "UTF-8" with its quotes, then UTF-8 without them.
    std::string_view v = content_type.substr(at + 8);
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.remove_suffix(1);
    return v;
}

}  // namespace

std::string decode_response_body(std::string_view bytes, std::string_view content_type) {
    Encoding e = Encoding::Utf8;
    // Each mark is removed once recognised, so it does not turn up as a character in front of the
    // JSON.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
    } else if (bytes.substr(0, 2) == "\xFF\xFE") {
        e = Encoding::Utf16Le;
        bytes.remove_prefix(2);
    } else if (bytes.substr(0, 2) == "\xFE\xFF") {
        e = Encoding::Utf16Be;
        bytes.remove_prefix(2);
    } else if (auto named = text::encoding::encoding_for_label(charset_of(content_type))) {
        // A missing or unknown label never gets here, and the UTF-8 default stands.
        e = *named;
    }
    return text::encoding::decode_to_utf8(e, bytes).text;
}

}  // namespace kelo::live_upload
