/*
 * Parses absolute URLs into a Url record and writes such a record back as text, following the
 * state machine of the WHATWG URL standard. parse trims and repairs the text, then walks it byte
 * by byte; each state fills one part of the Url and picks the next state, with one buffer shared
 * between them. Host text goes through parse_host, which chooses between IPv6, opaque host, IPv4
 * and domain name, and returns the normalised form. There is no base URL, so relative references
 * fail, and failure is reported as an empty optional. The parts are stored already
 * percent-encoded, which is why serialize only joins them.
 */
#include "support/url.h"

#include <unicode/uidna.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "support/utf8.h"

namespace kelo::url {
namespace {

// ---- code points and percent-encoding ----
//
// The input is well-formed UTF-8 by the time the parser reads it, so every
// byte of 0x80 and above belongs to a non-ASCII code point, and each
// percent-encode set holds all of those: the parser can go byte by byte.

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The classifiers take an int so that the parser can pass -1 for the end of input, which belongs
// to no class.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a byte that is_hex accepts; nothing is checked here. 'F' is lowered to 'f' and gives 5 +
// 10 = 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : (lower(static_cast<char>(c)) - 'a' + 10); }

// The sets that encode chooses from. None of them holds '%', so escapes already in the input pass
// through unchanged and are not escaped twice.
enum class Set { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and all bytes from 0x80 belong to every set, so the cases below list only the
// printable ASCII that each one adds.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case Set::C0Control:
            return false;
        case Set::Fragment:
            return any(" \"<>`");
        case Set::Query:
            return any(" \"#<>");
        case Set::SpecialQuery:
            return any(" \"#<>'");
        case Set::Path:
            return any(" \"#<>?^`{}");
        case Set::Userinfo:
            return any(" \"#<>?^`{}/:;=@[\\]|");
    }
    return true;
}

// Appends c to out, either as it is or as '%' and two upper-case hex digits: a space in the Path
// set becomes "%20", and the two UTF-8 bytes C3 A9 become "%C3%A9".
void encode(std::string& out, unsigned char c, Set set) {
    if (in_set(c, set)) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, 3);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

std::string encode_all(std::string_view s, Set set) {
    std::string out;
    for (unsigned char c : s) encode(out, c, set);
    return out;
}

// A '%' without two hex digits after it is kept literally, so "%4" and "%zz" come back unchanged.
// The result may hold any bytes, including invalid UTF-8, which parse_host has to repair.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- hosts ----

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Stricter than forbidden_host because a domain has already been percent-decoded: a '%' still
// present there is a stray one, whereas an opaque host keeps its escapes.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// An IPv4 number: its value (saturated far above 2^32, where every use
// fails anyway) or none.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix picks the radix: "0x1F" is 31, "017" is 15 and "08" is no number. A bare "0x"
    // leaves no digits and counts as 0, while a lone "0" stays decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t n = 0;
    for (char ch : s) {
        const int c = static_cast<unsigned char>(ch);
        const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
        // Clamping at each digit keeps the next multiplication far inside 64 bits however long the
        // input is, and the clamped value still exceeds the largest limit in ipv4, 2^32.
        if (n > (std::uint64_t{1} << 40)) n = std::uint64_t{1} << 40;
    }
    return n;
}

// Gives at least one part, even for empty input, so callers may use back() without a check. The
// parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const auto dot = s.find('.', from);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(from));
            return parts;
        }
        parts.push_back(s.substr(from, dot - from));
        from = dot + 1;
    }
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4." still
// counts.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

// Takes one to four parts, where the last one fills all the bytes the others leave. An empty part
// in the middle, as in "1..2", is no number and fails.
std::optional<std::string> ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                       address & 255);
}

// Takes the text between the brackets and returns the address with brackets, in lower-case hex
// without leading zeros. piece is the next of the eight 16-bit slots to fill; compress is the slot
// just after "::", or -1 while none was seen.
std::optional<std::string> ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; };
    if (c() == ':') {
        // A leading colon is only valid as the first half of "::".
        if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (c() != -1) {
        // Input is left but all eight pieces are taken. This check also keeps the writes to
        // address in bounds.
        if (piece == 8) return std::nullopt;
        if (c() == ':') {
            // A second "::" would make the number of missing zeros ambiguous.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(c())) {
            value = value * 16 + static_cast<unsigned>(hex_value(c()));
            ++p;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex were the first decimal part of an embedded IPv4 address,
            // so step back and read them again as decimal.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two pieces, so at least two must still be free.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (c() != -1) {
                int part = -1;
                if (seen > 0) {
                    if (c() == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(c())) return std::nullopt;
                while (is_digit(c())) {
                    const int digit = c() - '0';
                    // A part that is already 0 takes no further digit, so "0" is valid and "01" is
                    // not.
                    if (part == -1)
                        part = digit;
                    else if (part == 0)
                        return std::nullopt;
                    else
                        part = part * 10 + digit;
                    if (part > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal parts share one piece: for "1.2" it becomes 1, then 1 * 0x100 + 2 =
                // 0x0102. piece therefore moves on only after the second and fourth parts.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + part);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++p;
            // A single colon at the end has no piece after it. In "1::" the next byte is the
            // second colon, which the top of the loop handles.
            if (c() == -1) return std::nullopt;
        } else if (c() != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap.
        // For "1::2" compress is 2 and piece is 3, so one swap exchanges slots 7 and 2 and gives
        // 1, six zeros, 2.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // The first longest run of two or more zero pieces is written "::".
    int longest = -1, longest_size = 1, found = -1, found_size = 0;
    for (int i = 0; i < 8; ++i) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            // longest_size starts at 1 and the comparison is strict, so a lone zero is never
            // shortened and the earlier of two equal runs wins.
            if (found_size > longest_size) {
                longest = found;
                longest_size = found_size;
            }
            found = -1;
            found_size = 0;
        } else {
            if (found == -1) found = i;
            ++found_size;
        }
    }
    // A run that reaches the last piece meets no non-zero piece to close it, so it is compared
    // here.
    if (found_size > longest_size) longest = found;
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        const auto v = address[static_cast<std::size_t>(i)];
        if (ignore0 && v == 0) continue;
        ignore0 = false;
        if (i == longest) {
            // The piece before the run has already written its own colon, so one more completes
            // "::"; only a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", v);
        if (i != 7) out += ':';
    }
    return out + "]";
}

std::optional<std::string> opaque_host(std::string_view s) {
    for (unsigned char c : s)
        if (forbidden_host(c)) return std::nullopt;
    return encode_all(s, Set::C0Control);
}

// Unicode ToASCII with the URL standard's relaxed settings: CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off (ICU reports hyphen and length
// problems whatever its options, so those are let through here), CheckBidi
// and CheckJoiners on, nontransitional processing.
std::optional<std::string> unicode_to_ascii(const std::string& domain) {
    // Opened once on first use, shared by all calls and never closed. If opening fails, the null
    // is kept and every non-ASCII domain is refused.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_FAILURE(status) ? nullptr : p;
    }();
    if (!idna) return std::nullopt;
    constexpr std::uint32_t kLetThrough = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                 static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the length it needs, so the second attempt has room for that
            // and a terminator.
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // Problems with the domain itself are reported in info.errors while status still says
        // success, so both have to be looked at.
        if (U_FAILURE(status) || (info.errors & ~kLetThrough) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) return opaque_host(input);
    const std::string domain = utf8::to_valid_lossy(percent_decode(input));
    std::string ascii;
    if (utf8::is_ascii(domain)) {
        // An ASCII domain is taken lower-cased whatever ToASCII would say
        // of it, as the standard keeps for compatibility.
        ascii = domain;
        for (auto& ch : ascii) ch = lower(ch);
    } else if (auto mapped = unicode_to_ascii(domain)) {
        ascii = std::move(*mapped);
    } else {
        return std::nullopt;
    }
    // Mapping can drop characters entirely, and the empty-label error is let through above, so an
    // empty result must be caught here.
    if (ascii.empty()) return std::nullopt;
    for (unsigned char c : ascii)
        if (forbidden_domain(c)) return std::nullopt;
    // A host that ends in a number is an IPv4 address or an error; it never falls back to a domain
    // name.
    if (ends_in_a_number(ascii)) return ipv4(ascii);
    return ascii;
}

// ---- the parser ----

bool special(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// Both spellings, "C:" and "C|", count; the path state rewrites the second into the first.
bool windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}
// The buffer keeps escapes as written, so the encoded spellings of a dot, in either letter case,
// must be recognised as well.
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) { return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e"); }

void shorten(Url& url) {
    auto& path = url.path;
    if (url.scheme == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    PathOrAuthority,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

}  // namespace

// Reads just the scheme, lower-cased, skipping the same white space that parse drops. A result
// doesn't mean that the URL parses: "http:" gives "http" here, but parse refuses it for its
// missing host.
std::optional<std::string> scheme_of(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') break;
        if (!is_alpha(c) && (scheme.empty() || !(is_digit(c) || c == '+' || c == '-' || c == '.'))) return std::nullopt;
        scheme.push_back(lower(c));
    }
    // The loop ran to the end without a colon, or the colon came first.
    if (i == text.size() || scheme.empty()) return std::nullopt;
    return scheme;
}

namespace {
// Relaxed order is enough, since the counter guards no other data. Failed parses count too.
std::atomic<std::uint64_t> parses{0};
}  // namespace

std::uint64_t parse_count() { return parses.load(std::memory_order_relaxed); }

std::optional<Url> parse(std::string_view text) {
    parses.fetch_add(1, std::memory_order_relaxed);
    // Leading and trailing C0 controls and spaces go, and every tab and
    // newline; the rest is read as UTF-8.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string cleaned;
    for (char ch : text.substr(b, e - b))
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    const std::string in = utf8::to_valid_lossy(cleaned);
    // Signed, like p, because stepping back from the first byte makes p briefly -1.
    const auto n = static_cast<std::ptrdiff_t>(in.size());

    Url url;
    State state = State::SchemeStart;
    // What the buffer holds depends on the state: raw bytes for authority, host, port and query,
    // but already encoded bytes for the path.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::ptrdiff_t p = 0;
    // Bytes are widened as unsigned, so one of 0x80 or above can't be mistaken for -1, the end of
    // input.
    auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : -1; };
    auto remaining_starts_with = [&](char ch) { return at(p + 1) == ch; };
    auto is_special = [&] { return special(url.scheme); };

    // Each round handles the byte at p, then moves on. A state that leaves its byte to the next
    // state steps p back first. This matters most at the end of input: without the step back the
    // loop would stop before the next state saw the end and finished its part.
    for (;;) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = "";
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;  // start over from the first code point
                }
                break;
            case State::NoScheme:
                // Without a base URL, no relative reference resolves.
                return std::nullopt;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with('/'))
                    ++p;
                else
                    --p;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // An earlier '@' turns out to belong to the credentials, so it is put back in
                    // encoded form. "a@b@h" gives the user name "a%40b" and the host "h".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char cp : buffer) {
                        // Only the first colon separates name and password; later ones are encoded
                        // into the password, so "a:b:c@" gives "a" and "b%3Ac".
                        if (cp == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode(password_token_seen ? url.password : url.username, cp, Set::Userinfo);
                    }
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    // No '@' followed these bytes, so they are host and port. The step back covers
                    // the buffer and one more, because the loop's own increment then lands on the
                    // first byte of the host.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Host:
                // Colons inside brackets belong to an IPv6 address and don't start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !is_special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
                    --p;
                    if (is_special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !is_special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (is_special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so a long run of digits can't overflow.
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;
            case State::File:
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        // The drive letter stays in the buffer for the path.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        if (*host == "localhost") host->clear();
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::PathStart:
                if (is_special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                // A segment ends here, and the buffer holds it in encoded form. After a slash the
                // state stays the same and the next segment begins.
                if (c == -1 || c == '/' || (is_special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (is_special() && c == '\\');
                    if (double_dot(buffer)) {
                        shorten(url);
                        // A dot segment at the very end still leaves a trailing slash: "/a/.."
                        // becomes "/" and "/a/." becomes "/a/". When a slash follows, the next
                        // segment supplies it.
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer)) {
                        if (!slash) url.path.emplace_back();
                    } else {
                        // Only the first segment of a file path can be a drive letter; "C|" is
                        // stored as "C:", the form that shorten recognises.
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    }
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    encode(buffer, static_cast<unsigned char>(c), Set::Path);
                }
                break;
            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded,
                    // so that the serialised URL keeps it.
                    *url.opaque_path += remaining_starts_with('?') || remaining_starts_with('#') ? "%20" : " ";
                } else if (c != -1) {
                    // Only controls and bytes above 0x7E are escaped, so quotes and angle brackets
                    // in an opaque path stay as written.
                    encode(*url.opaque_path, static_cast<unsigned char>(c), Set::C0Control);
                }
                break;
            case State::Query:
                if (c == '#' || c == -1) {
                    *url.query += encode_all(buffer, is_special() ? Set::SpecialQuery : Set::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Collected raw and encoded in one go at the end of the query, where an
                    // apostrophe becomes "%27" for special schemes only.
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Fragment:
                if (c != -1) encode(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
                break;
        }
        // The end of input has been handled by the current state. This test must stay after the
        // switch, since states rely on seeing -1 once.
        if (p >= n) break;
        ++p;
    }
    return url;
}

// Adds no escapes of its own, so a Url filled in by hand must hold parts that are already encoded.
std::string serialize(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += fmt::format(":{}", *url.port);
    }
    if (url.opaque_path) {
        out += *url.opaque_path;
    } else {
        // A path that begins with an empty segment and no host would read
        // back as a host.
        if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
        // Each segment brings its own slash, so a single empty segment gives "/" and an empty path
        // gives nothing.
        for (const auto& segment : url.path) out += "/" + segment;
    }
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace kelo::url
