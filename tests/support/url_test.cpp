// Absolute URLs: what parses, into what serialisation, and what is no URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/url.h"

using namespace kelo;

namespace {

struct Case {
    std::string input;
    const char* serialised;  // nullptr: no URL
};

void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto url = url::parse(c.input);
        if (!c.serialised) {
            EXPECT_FALSE(url) << c.input << " parsed as " << url::serialize(*url);
            continue;
        }
        ASSERT_TRUE(url) << c.input;
        const std::string out = url::serialize(*url);
        EXPECT_EQ(out, c.serialised) << c.input;
        // A serialisation parses back to itself.
        const auto again = url::parse(out);
        ASSERT_TRUE(again) << out;
        EXPECT_EQ(url::serialize(*again), out) << c.input;
    }
}

}  // namespace

TEST(Url, DeepLinksOfAnOwnScheme) {
    check({
        // What is no URL.
        {"velnor://h st/x", nullptr},         // a space in the host
        {"velnor://h:65536/", nullptr},       // a port past 16 bits
        {"velnor://h:99999999999999999999/", nullptr},
        {"velnor://h:8a/", nullptr},          // a port that is no number
        {"velnor://[bad", nullptr},           // an IPv6 host never closed
        {"velnor://[1:2]/", nullptr},         // too few pieces
        {"velnor://a\\b/x", nullptr},         // a backslash in the host
        {"velnor://exa^mple/", nullptr},      // each forbidden host code point
        {"velnor://a|b/", nullptr},
        {"velnor://a<b/", nullptr},
        {"velnor://a%00b/", "velnor://a%00b/"},  // percent-encoded, an opaque host keeps it so
        {"velnor://u@/x", nullptr},           // credentials without a host
        {"velnor://:1/", nullptr},            // a port without a host
        // Hosts are opaque: their case and percent-encoding are kept.
        {"velnor://open?id=42", "velnor://open?id=42"},
        {"VELNOR://Open/Path?q=1", "velnor://Open/Path?q=1"},
        {"velnor://ex%41mple/", "velnor://ex%41mple/"},
        {"velnor://0x7f.1/", "velnor://0x7f.1/"},
        {"velnor://h\xc3\xa9/", "velnor://h%C3%A9/"},
        {"velnor://[::1]:8080/x", "velnor://[::1]:8080/x"},
        {"velnor://", "velnor://"},
        {"velnor:///x", "velnor:///x"},
        {"velnor://u:p@h:80/x", "velnor://u:p@h:80/x"},
        {"velnor://h:/", "velnor://h/"},
        {"velnor://h:0080/", "velnor://h:80/"},
        // Dot segments go, plain and percent-encoded.
        {"velnor://a/b/../c", "velnor://a/c"},
        {"velnor://a/b/./c/.", "velnor://a/b/c/"},
        {"velnor://a/b/%2E%2e/c/..", "velnor://a/"},
        {"velnor://a/../../c", "velnor://a/c"},
        // A path that would read as a host keeps "/." before it.
        {"velnor:/a/../..//b", "velnor:/.//b"},
        // The path, query and fragment percent-encode sets.
        {"velnor://a/{x}/^/`/|/\"/</>/ /'", "velnor://a/%7Bx%7D/%5E/%60/|/%22/%3C/%3E/%20/'"},
        {"velnor://x/?a b\"<>'{}`", "velnor://x/?a%20b%22%3C%3E'{}`"},
        {"velnor://x/#a b\"<>`{}#", "velnor://x/#a%20b%22%3C%3E%60{}#"},
        {"velnor://x/%zz?%#%", "velnor://x/%zz?%#%"},
        {"velnor://x/\xc3\xbc?\xc3\xb6#\xc3\xa4", "velnor://x/%C3%BC?%C3%B6#%C3%A4"},
        {"velnor://x/\x7f", "velnor://x/%7F"},
        // Opaque paths: only controls and non-ASCII are encoded, and a space
        // right before the query or fragment.
        {"velnor:open", "velnor:open"},
        {"velnor:open the/door{}", "velnor:open the/door{}"},
        {"velnor:open ?x", "velnor:open%20?x"},
        {"velnor:open #x", "velnor:open%20#x"},
        {"velnor:", "velnor:"},
    });
}

TEST(Url, InputIsCleanedAndTheSchemeLowerCased) {
    check({
        {" \t\x01velnor://a/b\x1f \n", "velnor://a/b"},   // C0 controls and spaces around it
        {"vel\tnor://a/\nb\r/c", "velnor://a/b/c"},        // tabs and newlines anywhere
        {"VeLnOr://A/", "velnor://A/"},
        {"a+b-c.d:x", "a+b-c.d:x"},
        {"velnor://a/\xff\xfe", "velnor://a/%EF%BF%BD%EF%BF%BD"},  // no UTF-8: U+FFFD each
        {"velnor://a/b c", "velnor://a/b%20c"},            // a space inside stays, encoded
        {"", nullptr},
        {"   ", nullptr},
        {"open?id=42", nullptr},                           // no scheme and no base
        {"//a/b", nullptr},
        {"1velnor://a", nullptr},
        {"vel nor://a", nullptr},
        {":x", nullptr},
    });
}

TEST(Url, SpecialSchemes) {
    check({
        {"HTTPS://Example.COM/a/./b", "https://example.com/a/b"},
        {"https://example.com:443/", "https://example.com/"},
        {"https://example.com:0443/", "https://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"ws://h:80/", "ws://h/"},
        {"wss://h:443/", "wss://h/"},
        {"ftp://h:21/", "ftp://h/"},
        {"https://h:8443/", "https://h:8443/"},
        {"https:example.org", "https://example.org/"},
        {"https:/\\example.org\\a\\b", "https://example.org/a/b"},
        {"https://////example.com///", "https://example.com///"},
        {"https://example.org/%2e/%2E%2e/x", "https://example.org/x"},
        {"https://user:pa:ss@ex@ample.org/", "https://user:pa%3Ass%40ex@ample.org/"},
        {"https://x/'?'#'", "https://x/'?%27#'"},
        {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
        // Domains: percent-decoded, lower-cased, mapped through IDNA.
        {"https://ex%41mple.org/", "https://example.org/"},
        {"https://fa\xc3\x9f.example/", "https://xn--fa-hia.example/"},
        {"https://\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac\xef\xbc\xa5.com/",
         "https://example.com/"},
        {"https://\xe2\x98\x95.example/", "https://xn--53h.example/"},
        {"https://xn--fa-hia.example/", "https://xn--fa-hia.example/"},
        {"https://xn--/", "https://xn--/"},              // an ASCII domain is only lower-cased
        {"https://-x-.example/", "https://-x-.example/"},
        {"https://a..b/", "https://a..b/"},
        {"https://a\xe2\x80\x8d" "b.example/", nullptr},  // a joiner out of place
        {"https://%C3%28/", nullptr},                      // decodes to no UTF-8
        {"https://ex ample.org/", nullptr},
        {"https://exa%23mple.org/", nullptr},
        {"https://ex%00ample.org/", nullptr},
        {"https://ex%25ample.org/", nullptr},
        {"https://", nullptr},
        {"https://?x", nullptr},
        {"https://:443/", nullptr},
        {"https://user:pass@/", nullptr},
        {"https://example.com:demo", nullptr},
        {"http://[www.example.com]/", nullptr},
        // IPv4 in all its spellings, and what is no address.
        {"https://1.2.3.4/", "https://1.2.3.4/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://0177.0.0.1/", "https://127.0.0.1/"},
        {"https://4294967295/", "https://255.255.255.255/"},
        {"https://0x/", "https://0.0.0.0/"},
        {"https://1.2.3.4./", "https://1.2.3.4/"},
        {"https://4294967296/", nullptr},
        {"https://256.0.0.1/", nullptr},
        {"https://1.2.3.256/", nullptr},
        {"https://1.2.3.4.5/", nullptr},
        {"https://09/", nullptr},
        {"https://foo.09/", nullptr},
        {"https://example.255/", nullptr},
        // IPv6: compressed at the first longest run of zeros.
        {"https://[0:0::1]/", "https://[::1]/"},
        {"https://[1:2:3:4:5:6:7:8]/", "https://[1:2:3:4:5:6:7:8]/"},
        {"https://[0:f:0:0:f:f:0:0]/", "https://[0:f::f:f:0:0]/"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"https://[1:0:2:3:4:5:6:7]/", "https://[1:0:2:3:4:5:6:7]/"},
        {"https://[ABCD::]/", "https://[abcd::]/"},
        {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
        {"https://[1:2:3:4:5:6:7:8:9]/", nullptr},
        {"https://[1::1::1]/", nullptr},
        {"https://[:1]/", nullptr},
        {"https://[1:2:3:]/", nullptr},
        {"https://[1:2:3]/", nullptr},
        {"https://[12345::]/", nullptr},
        {"https://[ffff::127.0.0.4000]/", nullptr},
        {"https://[ffff::127.00.0.1]/", nullptr},
        {"https://[ffff::127.0.0]/", nullptr},
        {"https://[0:0::%31]/", nullptr},
        // File URLs.
        {"file:///C|/demo", "file:///C:/demo"},
        {"file://localhost/x", "file:///x"},
        {"file://LOCALHOST/x", "file:///x"},
        {"file://loc%61lhost/", "file:///"},
        {"file://c:/x", "file:///c:/x"},
        {"file:c:/x", "file:///c:/x"},
        {"file:/x/../../y", "file:///y"},
        {"file:///C:/../..", "file:///C:/"},
        {"file://h/x", "file://h/x"},
        {"file:", "file:///"},
    });
}

TEST(Url, Components) {
    auto u = url::parse("VELNOR://us%65r:p%40ss@Host:8080/a/../b?q=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "velnor");
    EXPECT_EQ(u->username, "us%65r");
    EXPECT_EQ(u->password, "p%40ss");
    EXPECT_EQ(u->host, "Host");
    EXPECT_EQ(u->port, 8080);
    EXPECT_FALSE(u->opaque_path);
    EXPECT_EQ(u->path, std::vector<std::string>{"b"});
    EXPECT_EQ(u->query, "q=1");
    EXPECT_EQ(u->fragment, "f");

    u = url::parse("https://example.com:443");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->port);
    EXPECT_EQ(u->path, std::vector<std::string>{""});
    EXPECT_FALSE(u->query);

    u = url::parse("velnor:open?");
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->host);
    EXPECT_EQ(u->opaque_path, "open");
    EXPECT_EQ(u->query, "");
    EXPECT_FALSE(u->fragment);
}

TEST(Url, TheSchemeIsReadAsTheParserReadsIt) {
    struct SchemeCase {
        std::string input;
        const char* scheme;  // nullptr: none
    };
    using namespace std::string_literals;
    const SchemeCase cases[] = {
        {"velnor://a", "velnor"},
        {"VeLnOr://a", "velnor"},
        {"velnor:", "velnor"},
        {"a+b-c.d9:x", "a+b-c.d9"},
        // What goes around and inside it.
        {" \t\n\r\x01\x1f velnor://a", "velnor"},
        {"\0\0velnor://a"s, "velnor"},
        {"vel\tno\nr\r:x", "velnor"},
        {"velnor\t:x", "velnor"},
        {"\tv:x", "v"},
        {"velnor://a \x01\x1f", "velnor"},
        {"velnor:\x7f\x80\xff", "velnor"},
        // No scheme.
        {"", nullptr},
        {" \t ", nullptr},
        {"velnor", nullptr},
        {"velnor \t", nullptr},
        {":x", nullptr},
        {"\t:x", nullptr},
        {"1velnor:x", nullptr},
        {"+velnor:x", nullptr},
        {"vel nor:x", nullptr},
        {"vel\x01nor:x", nullptr},
        {"vel\0nor:x"s, nullptr},
        {"vel\x7fnor:x", nullptr},
        {"v\xc3\xa9lnor:x", nullptr},
        {"velnor\xc2\xa0:x", nullptr},  // a no-break space is no space here
        {"//a/b", nullptr},
        {"open?id=42", nullptr},
    };
    for (const auto& c : cases) {
        const auto scheme = url::scheme_of(c.input);
        if (c.scheme) {
            EXPECT_EQ(scheme, std::optional<std::string>(c.scheme)) << c.input;
        } else {
            EXPECT_FALSE(scheme) << c.input << " read as " << *scheme;
        }
        // The parser reads the same scheme, and takes no text without one.
        const auto parsed = url::parse(c.input);
        if (parsed) {
            EXPECT_EQ(scheme, std::optional<std::string>(parsed->scheme)) << c.input;
        }
        if (!scheme) {
            EXPECT_FALSE(parsed) << c.input;
        }
    }
}
