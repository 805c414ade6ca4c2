// Absolute URLs as the WHATWG URL Standard parses and serialises them: the
// basic URL parser without a base URL (and without a state override), with
// the special schemes' rules (ftp, file, http, https, ws, wss) and those of
// every other scheme (opaque hosts, opaque paths), the percent-encode sets,
// dot segments, IPv4 and IPv6 hosts, and IDNA through ICU for a special
// URL's non-ASCII domain. What the standard calls failure is no URL here;
// its validation errors that do not fail are not reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::url {

struct Url {
    std::string scheme;  // lower case
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised ("[::1]", "127.0.0.1", a domain, an opaque host, "")
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::optional<std::string> opaque_path;  // "velnor:open" has one; a URL with one has no path list
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The URL that text is, or none when the standard's parser fails on it. Text
// that is not well-formed UTF-8 is read with each ill-formed sequence as
// U+FFFD, as a UTF-8 decoder does.
std::optional<Url> parse(std::string_view text);
// How many texts parse has been given in this process (a probe for the tests
// that a text is left unparsed).
std::uint64_t parse_count();

// The scheme text begins with, read by the parser's own rules (lower case):
// leading C0 controls and spaces left out, and every tab and newline; an
// ASCII letter, then letters, digits, "+", "-" and "." up to a ":". None when
// it begins with no scheme, and parse then fails too. Nothing past that ":"
// is read, so a caller can leave a text of a scheme it has no use for
// unparsed however long it is.
std::optional<std::string> scheme_of(std::string_view text);

// The URL serializer's text: ASCII only.
std::string serialize(const Url& url);

}  // namespace kelo::url
