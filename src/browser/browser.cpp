/*
 * Finds the program registered for https links and tells whether it is Internet Explorer.
 * detect_default_browser() first asks reg.exe for the user's own choice, and asks for the
 * machine's open command only when that answer holds no ProgId. find_prog_id() picks the
 * identifier out of the printed text, and default_browser_info() turns both answers into the
 * result without running anything itself. A failed query counts as a missing answer, so detection
 * still ends with a value.
 */
#include "browser/browser.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "desktop/desktop.h"
#include "desktop/windows_programs.h"
#include "shell/child_process.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kelo::desktop {
namespace {

constexpr const char* kModule = "browser";

// The Unicode White_Space characters, by their UTF-8 length at `s[i]`; 0 when none.
std::size_t white_space_at(const std::string& s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ') return 1;
    // Packs the raw UTF-8 bytes into one number, not the decoded code point: U+00A0 is stored as
    // C2 A0 and compares as 0xC2A0. A sequence cut off by the end of the string gives 0 and so
    // matches nothing.
    auto cp_at = [&](std::size_t n) -> std::uint32_t {
        if (i + n > s.size()) return 0;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) cp = (cp << 8) | static_cast<unsigned char>(s[i + k]);
        return cp;
    };
    if (b == 0xC2) {
        const auto v = cp_at(2);
        if (v == 0xC285 || v == 0xC2A0) return 2;
    }
    if (b == 0xE1 && cp_at(3) == 0xE19A80) return 3;  // U+1680
    if (b == 0xE2) {
        const auto v = cp_at(3);
        if ((v >= 0xE28080 && v <= 0xE2808A) || v == 0xE280A8 || v == 0xE280A9 || v == 0xE280AF || v == 0xE2819F)
            return 3;
    }
    if (b == 0xE3 && cp_at(3) == 0xE38080) return 3;  // U+3000
    return 0;
}

// Splits at line feeds and drops one carriage return before each, so "a\r\nb" gives "a" and "b". A
// final line feed adds no empty line, and an unterminated last line is kept as it stands.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t b = 0;
    while (b < text.size()) {
        auto e = text.find('\n', b);
        if (e == std::string::npos) {
            out.push_back(text.substr(b));
            break;
        }
        std::size_t end = e;
        if (end > b && text[end - 1] == '\r') --end;
        out.push_back(text.substr(b, end - b));
        b = e + 1;
    }
    return out;
}

// Bytes outside A to Z stay untouched, so UTF-8 sequences survive and the locale plays no part.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string debug_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The program is named by its path under SystemRoot. Only a failure to run is logged; a nonzero
// exit code is quietly taken as no answer, since reg.exe also ends that way when the key or value
// does not exist.
std::optional<std::string> run_reg_query(const std::vector<std::string>& args) {
    const char* root = std::getenv("SystemRoot");
    const std::string reg =
        system_program_path(root ? std::optional<std::string>(root) : std::nullopt, "reg.exe");
    shell::ChildRequest request;
    request.program = reg;
    request.argv = {reg};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    auto outcome = shell::run_child(request, std::numeric_limits<std::uint64_t>::max());
    if (!outcome) {
        KLOG(Warn, kModule, "[browser] failed to run reg.exe: {}", outcome.error());
        return std::nullopt;
    }
    if (outcome->exit_code != 0) return std::nullopt;
    // The output need not be UTF-8, so it is made valid before it is searched and put into the
    // result.
    return utf8::to_valid_lossy(outcome->out);
}

std::optional<std::string> find_prog_id(const std::string& output) {
    for (const auto& line : lines_of(output)) {
        std::size_t i = 0;
        while (i < line.size()) {
            const auto n = white_space_at(line, i);
            if (n == 0) break;
            i += n;
        }
        // At the end of a blank line i equals line.size(), which compare() accepts and reports as
        // no match.
        if (line.compare(i, 6, "ProgId") != 0) continue;
        // The last word: trim trailing white space, then walk back to the previous white space.
        std::size_t end = line.size();
        // Words are gathered from left to right as [start, end) pairs, because a white space
        // character may take several bytes. "ProgId  REG_SZ  IE.HTTPS" gives (0,6), (8,14) and
        // (16,24), and the last pair yields "IE.HTTPS". The list cannot be empty here, as the line
        // has "ProgId" at i.
        std::vector<std::pair<std::size_t, std::size_t>> words;
        std::size_t start = std::string::npos;
        for (std::size_t k = i; k < end;) {
            const auto n = white_space_at(line, k);
            if (n > 0) {
                if (start != std::string::npos) words.emplace_back(start, k);
                start = std::string::npos;
                k += n;
            } else {
                if (start == std::string::npos) start = k;
                ++k;
            }
        }
        if (start != std::string::npos) words.emplace_back(start, end);
        return line.substr(words.back().first, words.back().second - words.back().first);
    }
    return std::nullopt;
}

Value default_browser_info(const std::optional<std::string>& user_choice, const std::optional<std::string>& fallback) {
    std::optional<std::string> prog_id;
    if (user_choice) prog_id = find_prog_id(*user_choice);
    bool is_ie = false;
    if (prog_id) {
        // Clearing bit 0x20 turns 'i' (0x69) into 'I' (0x49), so "IE.HTTPS" and "ie.https" both
        // match. The size test comes first and guards the three index accesses.
        is_ie = prog_id->size() >= 3 && (static_cast<char>((*prog_id)[0] & ~0x20) == 'I') &&
                (static_cast<char>((*prog_id)[1] & ~0x20) == 'E') && (*prog_id)[2] == '.';
    } else if (fallback) {
        // Without a ProgId the whole command line is searched, whatever its folder, quotes or
        // arguments; prog_id stays null in the result.
        is_ie = lower_ascii(*fallback).find("iexplore") != std::string::npos;
    } else {
        KLOG(Warn, kModule, "[browser] unable to determine default browser, assuming non-IE");
    }
    KLOG(Info, kModule, "[browser] default https handler prog_id={} is_ie={}",
         prog_id ? "Some(" + debug_quoted(*prog_id) + ")" : std::string("None"), is_ie ? "true" : "false");
    Value info = Value::object();
    info["is_ie"] = is_ie;
    info["prog_id"] = prog_id ? Value(*prog_id) : Value(nullptr);
    return info;
}

Result<Value> detect_default_browser() {
    auto user_choice = run_reg_query(
        {"query", "HKCU\\Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice", "/v",
         "ProgId"});
    std::optional<std::string> fallback;
    // The second query is needed both when the first one failed and when it succeeded without a
    // usable line.
    if (!user_choice || !find_prog_id(*user_choice))
        fallback = run_reg_query({"query", "HKCR\\https\\shell\\open\\command", "/ve"});
    return default_browser_info(user_choice, fallback);
}

}  // namespace kelo::desktop
