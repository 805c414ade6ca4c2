// The glob compiler on any pattern; a compiled pattern's matcher against a
// plain recursive reading of its tokens on any name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_tools/glob.h"
#include "support/utf8.h"

using kelo::agent::glob::Matcher;

namespace {

// Decodes the text into code points so that the reference can index by character. A reported
// length of zero still advances one byte, or the loop would never end.
std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        out.push_back(kelo::utf8::decode_one(s.substr(i), &len));
        i += len == 0 ? 1 : len;
    }
    return out;
}

bool reference_step(const Matcher& m, const std::vector<char32_t>& s, std::size_t ti, std::size_t ci,
                    std::vector<char>& failed);

// The token holds a half-open index span, first up to but not including end, into the matcher's
// shared range list; each range includes both its ends. An empty span contains no character.
bool in_class(const Matcher& m, const Matcher::Token& t, char32_t c) {
    for (std::uint32_t r = t.first; r < t.end; ++r)
        if (c >= m.ranges()[r].lo && c <= m.ranges()[r].hi) return true;
    return false;
}

// Token ti onwards against characters ci onwards, by trying every split
// (pairs already found not to match are remembered, so it stays quick).
bool reference(const Matcher& m, const std::vector<char32_t>& s, std::size_t ti, std::size_t ci,
               std::vector<char>& failed) {
    const auto& tokens = m.tokens();
    // With no tokens left, only a fully consumed name matches, so the pattern has to cover the
    // whole name.
    if (ti == tokens.size()) return ci == s.size();
    // The table is flat, one row per token and one column per position, including the end. With 3
    // characters, token 2 at position 1 is entry 2 * 4 + 1 = 9. Only failures need storing, since
    // a success returns straight up through every caller.
    char& known = failed[ti * (s.size() + 1) + ci];
    if (known) return false;
    const bool result = reference_step(m, s, ti, ci, failed);
    if (!result) known = 1;
    return result;
}

bool reference_step(const Matcher& m, const std::vector<char32_t>& s, std::size_t ti, std::size_t ci,
                    std::vector<char>& failed) {
    const auto& tokens = m.tokens();
    const auto& t = tokens[ti];
    switch (t.kind) {
        case Matcher::Kind::AnySequence:
            for (std::size_t k = ci; k <= s.size(); ++k)
                if (reference(m, s, ti + 1, k, failed)) return true;
            return false;
        case Matcher::Kind::AnyRecursive:
            for (std::size_t k = ci; k <= s.size(); ++k) {
                // The run may be empty, reach the end, or stop just after a separator. For "a/b"
                // from 0, k may be 0, 2 or 3, but not 1.
                const bool boundary = k == ci || k == s.size() || kelo::agent::glob::is_separator(s[k - 1]);
                if (boundary && reference(m, s, ti + 1, k, failed)) return true;
            }
            return false;
        default: break;
    }
    // The remaining kinds each consume one character, so this must come before s[ci] is read.
    if (ci == s.size()) return false;
    bool ok = false;
    switch (t.kind) {
        case Matcher::Kind::Char: ok = s[ci] == t.c; break;
        case Matcher::Kind::AnyChar: ok = true; break;
        case Matcher::Kind::Within: ok = in_class(m, t, s[ci]); break;
        case Matcher::Kind::Except: ok = !in_class(m, t, s[ci]); break;
        default: break;
    }
    return ok && reference(m, s, ti + 1, ci + 1, failed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // pattern NUL name
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Without a NUL the whole input is the pattern and the name is empty.
    const std::size_t cut = input.find('\0');
    const std::string_view pattern = input.substr(0, cut);
    const std::string_view name = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    auto m = kelo::agent::glob::compile(pattern);
    if (!m) {
        if (m.error().rfind("Pattern syntax error near position ", 0) != 0) std::abort();
        return 0;
    }
    // Longer inputs still exercise the compiler above; the limits bound the reference's table and
    // recursion.
    if (pattern.size() > 64 || name.size() > 256) return 0;
    // The matcher gets the raw name and the reference the repaired one, so both must agree on
    // malformed UTF-8 too.
    const std::vector<char32_t> s = chars_of(kelo::utf8::to_valid_lossy(name));
    std::vector<char> failed((m->tokens().size() + 1) * (s.size() + 1), 0);
    if (m->matches(name) != reference(*m, s, 0, 0, failed)) std::abort();
    return 0;
}
