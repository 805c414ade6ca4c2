// The card library's own JSON reader and the show request it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bellwick {

// Arrays and objects nested deeper than this fail the parse.
constexpr int kMaxJsonDepth = 64;
// A request "width" is used only when it is finite and within (0, this] DIP.
constexpr double kMaxRequestWidthDip = 10000;

struct JsonValue {
    enum Kind : int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };
    int32_t kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;
};

struct JsonReader {
    std::string_view input;
    std::size_t position = 0;
    int depth = 0;
};

struct FileEntry {
    std::string id;
    std::string fileName;
    std::string filePath;
    std::string docType;
    std::string extension;
};

struct FileNotificationPayload {
    std::vector<FileEntry> files;
    std::string subtitle;
    bool has_subtitle = false;
    double width = 0;
    bool has_width = false;
};

bool json_parse_document(JsonReader& reader, JsonValue& out);
bool json_parse_value(JsonReader& reader, JsonValue& out);
bool json_parse_string(JsonReader& reader, std::string& out);
bool json_parse_number(JsonReader& reader, double& out);
bool json_parse_array(JsonReader& reader, JsonValue& out);
bool json_parse_object(JsonReader& reader, JsonValue& out);
bool json_read_hex4(JsonReader& reader, uint32_t& unit);

const JsonValue* json_find_member(const JsonValue& value, std::string_view name);
std::string json_string_member(const JsonValue& value, std::string_view name);

// True when the request holds at least one valid file; only then is `out`
// filled. A request whose any "filePath" holds a NUL byte is refused.
bool parse_show_request(std::string_view text, FileNotificationPayload& out);

}  // namespace bellwick
