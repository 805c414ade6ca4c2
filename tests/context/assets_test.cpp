/*
 * Follows web files from a folder through the table builder into one block of bytes, and from
 * there through lookup, serving and script hashes. The fixture writes a small web build to a
 * temporary folder and packs it once for its whole suite; its tests load their own tables from
 * that block and use the file map as the expected answer. Tests that damage a table work on a copy
 * of the block. The remaining tests need no fixture: they cover empty tables, the perfect hash at
 * full size, the Brotli decoder, and the table linked into the program.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "context/asset_format.h"
#include "context/assets.h"
#include "context/siphash.h"
#include "tools/embed_assets/builder.h"

namespace kelo::context {
namespace {

// The standard fixes the sequence mt19937 gives for a seed, so the same arguments yield the same
// bytes on every run. Such bytes hardly compress, unlike the short texts in the fixture.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// A generated web build: the families of keys the program's pages use.
class AssetFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelo-assets-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so the path is copied into root_
        // only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = new std::string(tmpl);
        files_ = new std::map<std::string, std::string>{
            {"/index.html", "<!doctype html><title>Kelo</title><div id=app></div>"},
            {"/app-icon.png", random_bytes(3000, 1)},
            {"/vad/silero_vad_v5.onnx", random_bytes(200000, 2)},
            {"/vad/ort-wasm-simd-threaded.mjs", "export default 1;\n"},
            {"/assets/index-Ab_9-xYz.js", "console.log('index');\n"},
            {"/assets/ChatPage-Qw3rTy_-.css", "body{margin:0}"},
            {"/fonts/xiaolai/0.woff2", random_bytes(5000, 3)},
            {"/playground/cheatsheet/calc-bc.html", "<h1>calc</h1>"},
            {"/docs/index.html", "<h1>docs</h1>"},
            {"/strokes/cjk/2e80.json", "{\"strokes\":[]}"},
            {"/empty.txt", ""},
        };
        // With the eleven files above this makes 51 keys, enough for several keys to share a
        // displacement pair.
        for (int i = 0; i < 40; ++i)
            (*files_)["/gen/part-" + std::to_string(i) + ".js"] = "export const n = " + std::to_string(i) + ";\n";
        for (const auto& [key, content] : *files_) {
            // Every key starts with a slash, so plain joining gives a path below the root.
            const std::string path = *root_ + key;
            // An ofstream creates no folders, so the parents must exist before the file is opened.
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            // The temporary stream closes at the end of the statement, so the walk below reads
            // complete files.
            std::ofstream(path, std::ios::binary) << content;
        }
        auto walked = embed::walk_folder(*root_);
        ASSERT_TRUE(walked.ok()) << walked.error();
        embed::BuildOptions options;
        options.quality = 5;
        auto bytes = embed::build_asset_table(*walked, options);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        blob_ = new std::string(*bytes);
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*root_);
        delete root_;
        delete files_;
        delete blob_;
    }

    // Takes the bytes by value, so the shared block stays as built. A refused table is reported as
    // a failure and replaced by an empty one, which lets the calling test run on. Callers with
    // damaged bytes thus also check that the damage does not stop the table from loading.
    static AssetTable table(std::string bytes) {
        auto t = AssetTable::from_bytes(std::move(bytes));
        EXPECT_TRUE(t.ok());
        return t ? std::move(*t) : AssetTable{};
    }

    static std::string* root_;
    static std::map<std::string, std::string>* files_;
    static std::string* blob_;
};
std::string* AssetFixture::root_ = nullptr;
std::map<std::string, std::string>* AssetFixture::files_ = nullptr;
std::string* AssetFixture::blob_ = nullptr;

TEST_F(AssetFixture, EveryKeyFoundOnItsOwnSlot) {
    const AssetTable t = table(*blob_);
    ASSERT_EQ(t.size(), files_->size());
    // One displacement pair for every five keys, rounded up: 51 files give 55 / 5 = 11.
    EXPECT_EQ(t.displacement_count(), (files_->size() + 4) / 5);
    const auto listing = t.list_assets();
    ASSERT_EQ(listing.size(), files_->size());
    std::set<std::size_t> slots;
    for (const auto& [key, content] : *files_) {
        auto got = t.lookup_asset(key);
        ASSERT_TRUE(got.has_value()) << key;
        EXPECT_EQ(*got, content) << key;
        auto slot = t.slot_of(key);
        ASSERT_TRUE(slot.has_value());
        // The listing is in slot order, so a slot number serves as an index into it.
        EXPECT_EQ(listing[*slot].key, key);
        slots.insert(*slot);
    }
    // As many different slots as files means that no two keys share a slot and none is left empty.
    EXPECT_EQ(slots.size(), files_->size());
}

// A perfect hash promises distinct slots only for the keys it was built from; any other string can
// still land on an occupied slot. Lookup must therefore tell the asked key from the stored one, or
// a near miss would return some other file's content.
TEST_F(AssetFixture, NearMissKeysAreAbsent) {
    const AssetTable t = table(*blob_);
    std::vector<std::string> misses = {"/INDEX.html", "/Index.html", "/index.htm", "/index.html/", "index.html",
                                       "/index.html ", std::string("/index.html\0", 12), "", "/", "/vad/",
                                       "/vad/silero_vad_v5.ONNX", "//index.html"};
    // Every key with one character changed.
    for (const auto& [key, content] : *files_)
        for (std::size_t i = 1; i < key.size(); i += 3) {
            std::string k = key;
            // Flips the lowest bit, which always gives a different character: 'i' (0x69) becomes
            // 'h' (0x68). Starting at index 1 keeps the leading slash.
            k[i] = static_cast<char>(k[i] ^ 0x01);
            misses.push_back(k);
        }
    for (const auto& k : misses) {
        // A changed key can be another real one: /gen/part-0.js becomes /gen/part-1.js when its
        // digit is flipped.
        if (files_->count(k)) continue;
        EXPECT_FALSE(t.lookup_asset(k).has_value()) << k;
    }
}

TEST_F(AssetFixture, DamagedTablesReadAsAbsent) {
    const AssetTable good = table(*blob_);
    const auto listing = good.list_assets();
    auto slot = good.slot_of("/index.html");
    ASSERT_TRUE(slot.has_value());

    // Data that no longer decodes.
    std::string bad = *blob_;
    // Find the entry's data by content: its compressed bytes are unique in the table.
    const std::string compressed(listing[*slot].compressed);
    const std::size_t at = blob_->find(compressed);
    ASSERT_NE(at, std::string::npos);
    // The length stays the same, so all offsets in the table still hold and only this entry's data
    // is spoilt. The damage shows when the entry is decoded, not when the table is loaded, and the
    // other page below still reads.
    for (std::size_t i = 0; i < compressed.size(); ++i) bad[at + i] = static_cast<char>(0xff);
    const AssetTable damaged = table(bad);
    EXPECT_FALSE(damaged.lookup_asset("/index.html").has_value());
    EXPECT_EQ(damaged.lookup_asset("/docs/index.html"), files_->at("/docs/index.html"));
    // Serving then falls through every rule to nothing.
    EXPECT_FALSE(damaged.serve("/chat").has_value());

    // An entry whose offsets point outside the table.
    std::string wild = *blob_;
    namespace af = asset_format;
    // The entries follow the header and the displacement pairs, each of fixed size, so the slot
    // number gives the entry's place directly.
    const std::size_t entry = af::kHeaderSize + good.displacement_count() * af::kDisplacementSize + *slot * af::kEntrySize;
    // Eight bytes of 0x7f make a huge number in either byte order, far past the end of the table.
    for (int i = 0; i < 8; ++i) wild[entry + 16 + i] = static_cast<char>(0x7f);
    EXPECT_FALSE(table(wild).lookup_asset("/index.html").has_value());
    // The same for the field at the start of the entry; the damage done above stays in place.
    for (int i = 0; i < 8; ++i) wild[entry + i] = static_cast<char>(0x7f);
    EXPECT_FALSE(table(wild).lookup_asset("/index.html").has_value());

    // A table cut short or without its header is refused whole.
    EXPECT_FALSE(AssetTable::from_bytes(blob_->substr(0, af::kHeaderSize + 4)).ok());
    EXPECT_FALSE(AssetTable::from_bytes("not a table").ok());
    EXPECT_FALSE(AssetTable::from_bytes(std::string(64, '\0')).ok());
}

TEST_F(AssetFixture, ServingRules) {
    const AssetTable t = table(*blob_);
    struct Case {
        const char* path;
        const char* key;
        const char* mime;
    };
    // The query and fragment are cut off and a missing leading slash is added. A path that is no
    // key itself is tried with .html, as for calc-bc, and as a folder with /index.html, as for
    // /docs. What is still not found, such as /chat/123 or the wrongly cased /INDEX.HTML, gets the
    // root page, so the page can handle its own routes. The MIME type follows the key that was
    // found, not the path asked for.
    const Case cases[] = {
        {"/index.html", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/index.html?x=1#top", "/index.html", "text/html"},
        {"/vad/silero_vad_v5.onnx", "/vad/silero_vad_v5.onnx", "application/octet-stream"},
        {"/app-icon.png#x", "/app-icon.png", "image/png"},
        {"/playground/cheatsheet/calc-bc", "/playground/cheatsheet/calc-bc.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs?tab=2", "/docs/index.html", "text/html"},
        {"/chat/123", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/INDEX.HTML", "/index.html", "text/html"},
        {"/vad/ort-wasm-simd-threaded.mjs", "/vad/ort-wasm-simd-threaded.mjs", "text/javascript"},
        {"/assets/ChatPage-Qw3rTy_-.css", "/assets/ChatPage-Qw3rTy_-.css", "text/css"},
        {"/fonts/xiaolai/0.woff2", "/fonts/xiaolai/0.woff2", "font/woff2"},
        {"/strokes/cjk/2e80.json?v=1", "/strokes/cjk/2e80.json", "application/json"},
        {"/empty.txt", "/empty.txt", "text/plain"},
    };
    for (const auto& c : cases) {
        auto a = t.serve(c.path);
        ASSERT_TRUE(a.has_value()) << c.path;
        EXPECT_EQ(a->key, c.key) << c.path;
        EXPECT_EQ(a->mime_type, c.mime) << c.path;
        EXPECT_EQ(a->bytes, files_->at(c.key)) << c.path;
    }
}

TEST_F(AssetFixture, ScriptHashes) {
    const AssetTable t = table(*blob_);
    std::size_t scripts = 0;
    // The bool counts as 0 or 1, so this sums the script files.
    for (const auto& [key, content] : *files_) scripts += embed::is_script_key(key);
    const auto hashes = t.script_hashes_for("/index.html");
    ASSERT_EQ(hashes.size(), scripts);
    std::set<std::string> texts;
    for (const auto& h : hashes) {
        EXPECT_EQ(h.kind, ScriptHash::Kind::Script);
        // A SHA-256 digest is 32 bytes, or 44 base64 characters ending in one '='. With the 8
        // characters of the opening and the closing quote that makes 53, and puts the '=' at index
        // 51.
        EXPECT_EQ(h.text.size(), 53u);
        EXPECT_EQ(h.text.substr(0, 8), "'sha256-");
        EXPECT_EQ(h.text.substr(51), "='");
        texts.insert(h.text);
    }
    // printf 'export default 1;\n' | openssl dgst -sha256 -binary | base64
    EXPECT_TRUE(texts.count("'sha256-lpCeHc6FylNP2IgfbINpqKh+Bt9aS/ge9Epy2xlbBwQ='"));
    // The same hashes for every page.
    const auto other = t.script_hashes_for("/docs/index.html");
    ASSERT_EQ(other.size(), hashes.size());
    // Compared by index, so the order must agree as well.
    for (std::size_t i = 0; i < other.size(); ++i) EXPECT_EQ(other[i].text, hashes[i].text);
}

TEST_F(AssetFixture, ConcurrentLookups) {
    const AssetTable t = table(*blob_);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&t, &wrong, n] {
            for (int round = 0; round < 20; ++round)
                for (const auto& [key, content] : *files_) {
                    if ((round + n) % 3 == 0 && key.size() > 40) continue;
                    auto got = t.lookup_asset(key);
                    // Mismatches are only counted in the threads; the one check comes after they
                    // have ended.
                    if (!got || *got != content) ++wrong;
                }
        });
    // The threads hold references to the table and the counter, so they must all end before either
    // goes out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(AssetTable, EmptyTables) {
    const AssetTable none;
    EXPECT_FALSE(none.lookup_asset("/index.html").has_value());
    EXPECT_FALSE(none.serve("/index.html").has_value());
    EXPECT_TRUE(none.list_assets().empty());
    EXPECT_TRUE(none.script_hashes_for("/index.html").empty());

    // Unlike the default-made table above, this one is built from no files and loaded from real
    // bytes. It has no slots and no displacement pairs, so a lookup has to stop before it takes a
    // hash modulo either count.
    auto built = embed::build_asset_table({}, embed::BuildOptions{});
    ASSERT_TRUE(built.ok());
    auto t = AssetTable::from_bytes(*built);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->size(), 0u);
    EXPECT_EQ(t->displacement_count(), 0u);
    EXPECT_FALSE(t->lookup_asset("/index.html").has_value());

    // Two files under one key are refused at build time, since a lookup could return only one of
    // them.
    EXPECT_FALSE(embed::build_asset_table({{"/a", "1"}, {"/a", "2"}}, embed::BuildOptions{}).ok());
}

// A table the size of the program's web build: 706 keys in 142 displacement pairs.
TEST(AssetTable, PerfectHashAtFullSize) {
    std::vector<std::string> keys;
    for (int i = 0; i < 706; ++i) keys.push_back("/assets/module-" + std::to_string(i * 7919) + ".js");
    auto ph = embed::build_perfect_hash(keys, embed::BuildOptions{}.seed);
    ASSERT_TRUE(ph.ok()) << ph.error();
    // 706 / 5 is 141.2, rounded up to 142.
    EXPECT_EQ(ph->displacements.size(), 142u);
    std::set<std::uint32_t> slots(ph->slot_of.begin(), ph->slot_of.end());
    EXPECT_EQ(slots.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Works out each slot again from the stored hash key alone: g modulo 142 picks the pair,
        // and the pair shifts the other parts to a slot below 706. The result must be the slot the
        // builder noted for that key, or a lookup would look in the wrong place.
        const HashParts parts = asset_hash_parts(ph->hash_key, keys[i]);
        const auto& [d1, d2] = ph->displacements[parts.g % 142];
        EXPECT_EQ(asset_slot(parts, d1, d2, 706), ph->slot_of[i]) << keys[i];
    }
}

TEST(AssetTable, BrotliDecodeRejectsDamage) {
    auto built = embed::build_asset_table({{"/a.txt", std::string(10000, 'k')}}, embed::BuildOptions{});
    ASSERT_TRUE(built.ok());
    auto t = AssetTable::from_bytes(*built);
    ASSERT_TRUE(t.ok());
    const std::string data(t->list_assets()[0].compressed);
    EXPECT_EQ(brotli_decode(data), std::string(10000, 'k'));
    // The data must be exactly one whole stream: a byte after its end, a missing last byte and no
    // data at all are each refused, rather than giving a partial result.
    EXPECT_FALSE(brotli_decode(data + "x").has_value());
    EXPECT_FALSE(brotli_decode(data.substr(0, data.size() - 1)).has_value());
    EXPECT_FALSE(brotli_decode("").has_value());
}

// The table linked into the program holds exactly the files of web/.
TEST(EmbeddedAssets, HoldsEveryFileOfTheWebFolder) {
    // Compares the linked table with the folder as it is on disk when the test runs, so a file
    // changed in web/ after the table was built makes it fail.
    const AssetTable t = embedded_assets();
    auto files = embed::walk_folder(std::string(KELO_SOURCE_DIR) + "/web");
    ASSERT_TRUE(files.ok());
    ASSERT_FALSE(files->empty());
    EXPECT_EQ(t.size(), files->size());
    std::set<std::string> keys;
    for (const auto& f : *files) {
        auto got = t.lookup_asset(f.key);
        ASSERT_TRUE(got.has_value()) << f.key;
        EXPECT_EQ(*got, f.content) << f.key;
        keys.insert(f.key);
    }
    // The other direction: the loop above finds every file in the table, and this one finds no key
    // in the table without a file.
    for (const auto& a : t.list_assets()) EXPECT_TRUE(keys.count(std::string(a.key))) << a.key;
    for (const char* k : {"/index.html", "/app.js", "/style.css", "/app-icon.png"}) EXPECT_TRUE(keys.count(k)) << k;
    EXPECT_FALSE(t.lookup_asset("/Index.html").has_value());
    // No file has this name, so once the query and fragment are cut off the root page answers.
    auto page = t.serve("/some/route?x#y");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(t.script_hashes_for("/index.html").size(), 1u);  // app.js
}

}  // namespace
}  // namespace kelo::context
