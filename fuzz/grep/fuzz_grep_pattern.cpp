// The content search's pattern front end on any input: it never crashes,
// keeps to its nesting limit, writes only what RE2 compiles, and on the syntax
// both share (a small alphabet) accepts what RE2 accepts and matches the same
// lines.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_tools/grep/pattern.h"

using namespace kelo::agent::grep;

namespace {

RE2::Options options() {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_max_mem(kRe2MaxMem);
    return o;
}

void check_compiles(const std::string& text) {
    RE2 re(text, options());
    if (!re.ok() && re.error_code() != RE2::ErrorPatternTooLarge) std::abort();
}

std::size_t nesting(std::string_view p) {
    // Groups and classes, and repetitions stacked on one another, each count
    // a level (an over-estimate: a lazy "?" counts too).
    std::size_t depth = 0, most = 0, stacked = 0;
    for (char c : p) {
        stacked = (c == '*' || c == '+' || c == '?' || c == '}') ? stacked + 1 : 0;
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        most = std::max(most, depth + stacked);
    }
    return most;
}

// Inside a bracket class the two syntaxes part: here a "[" opens a nested
// class and "--" takes one set from another, where RE2 reads both as
// characters of the class.
bool class_syntax_differs(std::string_view p) {
    bool inside = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (!inside) {
            if (c != '[') continue;
            inside = true;
            if (i + 1 < p.size() && p[i + 1] == '^') ++i;
            if (i + 1 < p.size() && p[i + 1] == ']') ++i;  // a "]" first is one of the class
            continue;
        }
        if (c == '[' || (c == '-' && i + 1 < p.size() && p[i + 1] == '-')) return true;
        if (c == ']') inside = false;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const bool fold = data[0] & 1;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Input up to the first line feed is the pattern, the rest a line to match.
    const auto feed = input.find('\n');
    const std::string pattern = input.substr(0, feed);
    const std::string line = feed == std::string::npos ? std::string() : input.substr(feed + 1);

    auto t = translate(pattern, fold);
    if (t) {
        check_compiles(t->line_form);
        check_compiles(t->text_form);
    } else if (t.error().find("error: exceed the maximum number of nested") != std::string::npos &&
               nesting(pattern) <= kNestLimit) {
        std::abort();  // refused as too deep, yet it is not
    }

    // The shared subset: RE2's own reading of these characters is ours too.
    if (pattern.size() > kNestLimit || pattern.find_first_not_of("ab()|*+?.[]^$-") != std::string::npos) return 0;
    if (line.find_first_not_of("ab-]^") != std::string::npos || class_syntax_differs(pattern)) return 0;
    RE2::Options o = options();
    o.set_case_sensitive(!fold);
    RE2 theirs(pattern, o);
    if (!theirs.ok()) return 0;
    if (!t) std::abort();  // RE2 accepts it, so must we
    RE2 ours(t->line_form, options());
    if (!ours.ok()) return 0;
    if (RE2::PartialMatch(line, theirs) != RE2::PartialMatch(line, ours)) std::abort();
    return 0;
}
