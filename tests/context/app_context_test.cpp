/*
 * Creates the program's context and checks it two ways: one test compares a JSON account of the
 * whole with a committed golden file, and others pin single values, so that a failure names what
 * moved. Each test builds its own context. An empty asset table is enough except where a page is
 * looked up, which takes the embedded one. The last test covers the version and address parsers
 * alone.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>

#include "context/app_context.h"

namespace kelo::context {
namespace {

const std::string kGolden = std::string(KELO_SOURCE_DIR) + "/tests/context/golden/app_context.json";

// The whole context against the committed account of it. After an intended
// change, run with KELO_UPDATE_GOLDEN=1 and review the difference.
TEST(AppContext, MatchesTheGoldenDump) {
    const AppContext ctx = create_app_context(AssetTable{});
    const Value dump = describe_app_context(ctx);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the next one opens it for reading. An update run therefore compares the dump with
    // what it has just written.
    if (std::getenv("KELO_UPDATE_GOLDEN")) std::ofstream(kGolden) << dump.dump(2) << "\n";
    std::ifstream in(kGolden);
    ASSERT_TRUE(in) << kGolden;
    const Value golden = Value::parse(in);
    // Parsed values are compared, not text, so the golden file's spacing does not matter.
    EXPECT_EQ(dump, golden) << dump.dump(2);
}

TEST(AppContext, Identity) {
    const AppContext ctx = create_app_context(AssetTable{});
    EXPECT_EQ(ctx.product_name, "Kelo");
    EXPECT_EQ(ctx.version, "0.3.4");
    EXPECT_EQ(ctx.identifier, "ai.velnor.kelo-agent");
    EXPECT_EQ(ctx.package.name, ctx.product_name);
    EXPECT_EQ(ctx.package.version.to_string(), ctx.version);
    EXPECT_EQ(ctx.package.version.major, 0u);
    EXPECT_EQ(ctx.package.version.minor, 3u);
    EXPECT_EQ(ctx.package.version.patch, 4u);
    EXPECT_TRUE(ctx.package.version.pre_release.empty());
    EXPECT_EQ(ctx.package.package_name, "kelo-agent-desktop");
}

TEST(AppContext, MainWindow) {
    const AppContext ctx = create_app_context(AssetTable{});
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 382);
    EXPECT_EQ(w.height, 552);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.use_https_scheme);
    // Pins the number of entries in the window's JSON, so a field added or dropped shows here even
    // when no check above names it.
    EXPECT_EQ(w.to_json().size(), 57u);
}

TEST(AppContext, PluginSections) {
    const AppContext ctx = create_app_context(AssetTable{});
    ASSERT_EQ(ctx.plugins.size(), 2u);
    EXPECT_EQ(ctx.plugins[0].name, "deep-link");
    EXPECT_EQ(ctx.plugins[1].name, "updater");
    // The deep-link plug-in reads {"desktop": {"schemes": [...]}}; one scheme only.
    EXPECT_EQ(*ctx.plugin_config("deep-link"), Value::parse(R"({"desktop":{"schemes":["velnor"]}})"));

    const Value& up = *ctx.plugin_config("updater");
    ASSERT_EQ(up["endpoints"].size(), 1u);
    const std::string endpoint = up["endpoints"][0];
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_EQ(endpoint.substr(endpoint.size() - 22), "/keloagent/latest.json");
    EXPECT_EQ(endpoint.find('{'), std::string::npos);

    // The public key: base64 of a two-line minisign public-key text.
    const std::string pubkey = up["pubkey"];
    ASSERT_EQ(pubkey.size(), 152u);
    unsigned char text[152];
    const int n = EVP_DecodeBlock(text, reinterpret_cast<const unsigned char*>(pubkey.data()), 152);
    ASSERT_EQ(n, 114);  // 114 bytes: no padding in 152 characters
    const std::string key(reinterpret_cast<char*>(text), 114);
    const auto nl = key.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // Padding would decode to zero bytes at the end, so a final newline also shows that the text
    // fills all 152 / 4 * 3 = 114 bytes.
    EXPECT_EQ(key.back(), '\n');
    // The 2 taken off are the two newlines: with a 56-character key line, 114 - 56 - 2 leaves 56
    // for the comment.
    const std::string comment = key.substr(0, nl), line = key.substr(nl + 1, key.size() - nl - 2);
    EXPECT_EQ(comment.find_first_not_of("0123456789ABCDEF", comment.size() - 16), std::string::npos);
    ASSERT_EQ(line.size(), 56u);
    unsigned char raw[56];
    // 56 characters give 42 bytes: in minisign's layout a two-byte algorithm mark, an eight-byte
    // key id and a 32-byte Ed25519 key.
    ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(line.data()), 56), 42);
    EXPECT_EQ(raw[0], 'E');
    EXPECT_EQ(raw[1], 'd');
}

TEST(AppContext, IconScriptsAndAssets) {
    auto assets = AssetTable::from_static({});
    EXPECT_FALSE(assets.ok());
    const AppContext ctx = create_app_context(embedded_assets());
    EXPECT_EQ(ctx.default_window_icon.width, 32u);
    EXPECT_EQ(ctx.default_window_icon.height, 32u);
    // 32 * 32 pixels at four bytes each.
    EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
    ASSERT_TRUE(ctx.default_window_icon_png.has_value());
    // A PNG file starts with a byte outside ASCII, so the letters are read from index 1.
    EXPECT_EQ(ctx.default_window_icon_png->substr(1, 3), "PNG");
    ASSERT_EQ(ctx.global_scripts.size(), 11u);
    for (const auto& s : ctx.global_scripts) EXPECT_NE(s.find("window.__KELO__"), std::string::npos);
    EXPECT_TRUE(ctx.assets.lookup_asset("/index.html").has_value());
    EXPECT_FALSE(ctx.content_security_policy.has_value());
}

TEST(AppContext, VersionAndUrlParsing) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused texts have a leading zero, a missing third number, an empty pre-release after
    // the hyphen, a letter for a number, or nothing at all.
    const Case versions[] = {{"0.3.4", true},  {"1.2.3-beta.1+build.5", true}, {"01.2.3", false}, {"1.2", false},
                             {"1.2.3-", false}, {"1.2.x", false},              {"", false}};
    for (const auto& c : versions) {
        auto v = SemanticVersion::parse(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (v) {
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
    auto u = ParsedUrl::parse("http://127.0.0.1:1420/");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->port, 1420);
    EXPECT_EQ(u->to_string(), "http://127.0.0.1:1420/");
    // Refused in turn: another scheme, an empty host, and a port above 65535.
    EXPECT_FALSE(ParsedUrl::parse("ftp://x/").has_value());
    EXPECT_FALSE(ParsedUrl::parse("http://:80/").has_value());
    EXPECT_FALSE(ParsedUrl::parse("http://x:99999/").has_value());
}

}  // namespace
}  // namespace kelo::context
