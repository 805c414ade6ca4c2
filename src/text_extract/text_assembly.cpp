#include "text_extract/text_assembly.h"

#include <array>
#include <cstring>

#include "text_extract/text_extract.h"

namespace kelo::text {

namespace {

constexpr std::string_view kArchiveSentence =
    "Binary archive ({}), not a text file. Extract it with Bash first, then Read the files inside.";
constexpr std::string_view kBinarySentence =
    "Binary file ({}), not a text file. Convert it to text with Bash first (or ask the user for a text/PDF "
    "version), then Read the result.";
constexpr std::array<std::string_view, 5> kArchiveExtensions = {"zip", "rar", "tar", "7z", "gz"};

// Decodes the well-formed character that starts at s[i], or returns 0 with *len 0
// when s[i] does not start one (white space is never ill-formed).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *len = 1;
        return b0;
    }
    std::size_t need = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
    if (need == 0 || i + need >= s.size()) {
        *len = 0;
        return 0;
    }
    char32_t cp = b0 & (0x3F >> need);
    for (std::size_t k = 1; k <= need; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            *len = 0;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    *len = need + 1;
    return cp;
}

// The White_Space characters, all of which lie in the BMP.
bool white_at(std::string_view s, std::size_t i, std::size_t* len) {
    const char32_t cp = decode_at(s, i, len);
    return *len != 0 && is_white_space(cp);
}

}  // namespace

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_end_white_space(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        // Step back over at most three continuation bytes to the character's lead byte.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        if (!white_at(s, start, &len) || start + len != end) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!white_at(s, begin, &len)) break;
        begin += len;
    }
    return trim_end_white_space(s.substr(begin));
}

void append_text_section(std::string& text, std::string_view title, std::string_view body) {
    const std::string_view trimmed = trim_white_space(body);
    if (trimmed.empty()) return;
    text.resize(trim_end_white_space(text).size());
    text.append("\n\n--- ");
    text.append(title);
    text.append(" ---\n");
    text.append(trimmed);
}

std::string normalize_extracted_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    int blank_run = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        std::string_view line;
        if (lf == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, lf - pos);
            pos = lf + 1;
        }
        // A carriage return before the line feed is white space, so trimming drops it.
        line = trim_end_white_space(line);
        if (line.empty()) {
            if (++blank_run > 2) continue;
        } else {
            blank_run = 0;
        }
        out.append(line);
        out.push_back('\n');
    }
    const std::string_view trimmed = trim_white_space(out);
    if (trimmed.size() == out.size()) return out;
    // Trimmed in place: the text can be megabytes, and a copy costs as much again.
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - out.data());
    const std::size_t keep = trimmed.size();
    out.resize(lead + keep);
    out.erase(0, lead);
    return out;
}

void normalize_extracted_text_in_place(std::string& text) {
    // Lines only shrink or go, so the write position never passes the read
    // position; only a last line without a line feed needs one more byte.
    const std::size_t n = text.size();
    int blank_run = 0;
    std::size_t pos = 0, w = 0;
    while (pos < n) {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t line_start = pos;
        std::size_t line_len;
        if (lf == std::string::npos) {
            line_len = n - pos;
            pos = n;
        } else {
            line_len = lf - pos;
            pos = lf + 1;
        }
        line_len = trim_end_white_space(std::string_view(text.data() + line_start, line_len)).size();
        if (line_len == 0) {
            if (++blank_run > 2) continue;
        } else {
            blank_run = 0;
        }
        if (w != line_start && line_len > 0) std::memmove(text.data() + w, text.data() + line_start, line_len);
        w += line_len;
        if (w < n) text[w] = '\n';
        ++w;
    }
    if (w > n) {
        text.push_back('\n');
    } else {
        text.resize(w);
    }
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.size() == text.size()) return;
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - text.data());
    const std::size_t keep = trimmed.size();
    text.resize(lead + keep);
    text.erase(0, lead);
}

std::string describe_unsupported_file(const std::string& path) {
    const std::size_t sep = path.find_last_of("/\\");
    std::string_view name = sep == std::string::npos ? std::string_view(path) : std::string_view(path).substr(sep + 1);
    // A drive ("C:") alone is no file name, nor is "..", nor a share ("\\\\server\\share").
    if (name == ".." || (sep == std::string::npos && name.size() == 2 && name[1] == ':')) name = {};
    if (path.size() > 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/')) {
        const std::size_t server_end = path.find_first_of("/\\", 2);
        if (server_end == std::string::npos || path.find_first_of("/\\", server_end + 1) == std::string::npos) name = {};
    }
    std::string label = "unknown type";
    bool archive = false;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 < name.size()) {
        std::string ext(name.substr(dot + 1));
        for (char& c : ext) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (std::string_view a : kArchiveExtensions) archive = archive || ext == a;
        label = "." + ext;
    }
    const std::string_view sentence = archive ? kArchiveSentence : kBinarySentence;
    const std::size_t hole = sentence.find("{}");
    std::string out(sentence.substr(0, hole));
    out += label;
    out += sentence.substr(hole + 2);
    return out;
}

}  // namespace kelo::text
