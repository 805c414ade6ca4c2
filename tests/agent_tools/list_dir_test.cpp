/*
 * Checks directory listings from the formatter up to the command. The first tests hand entries and
 * names straight to format_listing and append_lower_case, and the later ones read real folders
 * through list_directory or agent_list_dir. The large-folder test joins both: it formats entries
 * it recorded itself and demands the same text from list_directory. That comparison therefore
 * relies on the formatter tests for the layout and on the folder's enumeration order for ties.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "agent_tools/agent_commands.h"
#include "agent_tools/glob_files.h"
#include "agent_tools/list_dir.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using agent::DirEntryInfo;

TEST(ListingFormat, SortsByFullLowerCaseAndAlignsSizes) {
    // Sizes are right-aligned in twelve columns: 123456789012 fills them exactly, and the thirteen
    // digits of 1000000000000 push the name one column right instead of being cut. A folder shows
    // "-" whatever its size field holds, here 4096, and gets a slash after its name. Keys are
    // compared in lower case, so "_" (0x5f) comes before "a" (0x61), though it would follow an
    // upper-case "A" (0x41).
    std::vector<DirEntryInfo> entries = {
        {"cherry", false, 7},
        {"\xc3\x89mile", false, 1},  // "Émile": after every unaccented Latin letter
        {"Banana", true, 4096},
        {"zebra", false, 1000000000000ull},
        {"_private", false, 0},
        {"Readme", false, 2},
        {"apple", false, 123456789012ull},
        {"readme", false, 3},  // same key as "Readme": keeps the listed order
        {"1st", false, 5},
    };
    EXPECT_EQ(agent::format_listing(entries),
              "file            5  1st\n"
              "file            0  _private\n"
              "file 123456789012  apple\n"
              "dir             -  Banana/\n"
              "file            7  cherry\n"
              "file            2  Readme\n"
              "file            3  readme\n"
              "file 1000000000000  zebra\n"
              "file            1  \xc3\x89mile");
}

TEST(ListingFormat, LowerCaseMappingIsFullWithFinalSigma) {
    // A key can be longer than its name: the two bytes of İ become three, "i" plus a two-byte
    // combining dot. Sigma depends on its place in the word, so characters can't be mapped one at
    // a time without context.
    const std::pair<const char*, const char*> cases[] = {
        {"ABC-xyz_09", "abc-xyz_09"},
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ: final ς
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                                  // ΣΑ: σ inside a word
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                                   // İ: i + combining dot
        {"\xc3\x84rger", "\xc3\xa4rger"},
    };
    for (const auto& [name, key] : cases) {
        // The function appends, so each case needs a fresh string.
        std::string out;
        agent::append_lower_case(name, out);
        EXPECT_EQ(out, key) << name;
    }
}

using ListDir = TempDirTest;

TEST_F(ListDir, ListsOwnEntriesWithLinksAsFiles) {
    fs::create_directory(at("d"));
    put(at("d/.hidden"), "hh");
    put(at("d/empty.txt"), "");
    fs::create_directory(at("d/Sub"));
    put(at("d/Sub/inner"), "not listed");
    // The link is listed with size 3, the length of its target text "Sub", and as a file although
    // it points to a folder. Both come from the link itself, not from what it leads to.
    fs::create_symlink("Sub", at("d/link"));
    put(at("d/name with \"quotes\"\tand tab"), "q");
    auto r = agent::agent_list_dir(at("d"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->get<std::string>(),
              "file            2  .hidden\n"
              "file            0  empty.txt\n"
              "file            3  link\n"
              "file            1  name with \"quotes\"\tand tab\n"
              "dir             -  Sub/");
}

TEST_F(ListDir, EmptyFolderAndOpenFailures) {
    fs::create_directory(at("empty"));
    auto empty = agent::list_directory(at("empty"));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, at("empty") + " is empty");

    put(at("file"), "x");
    // The path is put before the system's message exactly as given, so an empty path leaves a text
    // that begins with the colon.
    const std::pair<std::string, std::string> failures[] = {
        {at("file"), at("file") + ": Not a directory (os error 20)"},
        {at("missing"), at("missing") + ": No such file or directory (os error 2)"},
        {"", ": No such file or directory (os error 2)"},
    };
    for (const auto& [path, text] : failures) {
        auto r = agent::list_directory(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error(), text);
    }
}

TEST_F(ListDir, IllFormedNamesAreRepaired) {
    fs::create_directory(at("d"));
    put(at("d/bad\xff" "name"), "");
    auto r = agent::list_directory(at("d"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "file            0  bad\xef\xbf\xbdname");
}

// Folders large enough to be read in runs by several threads give the same
// listing as the plain path: every entry once, each with its own kind and
// size, and names of one key (here "Dup-N" and "dup-N") in the folder's order.
TEST_F(ListDir, LargeFolderMatchesTheListingOfItsEntries) {
    fs::create_directory(at("big"));
    std::map<std::string, DirEntryInfo> made;
    for (int i = 0; i < 9000; ++i) {
        // 7919 shares no factor with 9000, so the products modulo 9000 hit each number once, in
        // scattered order: i = 1 gives 7919, i = 2 gives 6838. No two stems collide, even in lower
        // case.
        const std::string stem = (i % 3 == 0 ? "Item-" : "item-") + std::to_string(i * 7919 % 9000);
        if (i % 10 == 0) {
            fs::create_directory(at("big/" + stem));
            made[stem] = {stem, true, 0};
        } else {
            put(at("big/" + stem), std::string(static_cast<std::size_t>(i % 37), 'x'));
            made[stem] = {stem, false, static_cast<std::uint64_t>(i % 37)};
        }
    }
    // Each pair differs only in case, so this needs a file system that keeps such names apart.
    for (int i = 0; i < 40; ++i)
        for (const char* stem : {"Dup-", "dup-"}) {
            const std::string name = stem + std::to_string(i);
            put(at("big/" + name), "d");
            made[name] = {name, false, 1};
        }
    fs::create_symlink("item-1", at("big/link-to-item"));
    made["link-to-item"] = {"link-to-item", false, 6};
    put(at("big/odd\xfe" "name"), "abc");
    // The map key is the raw name on disk, needed for the lookup below, while the entry holds the
    // repaired name that the listing shows.
    made["odd\xfe" "name"] = {"odd\xef\xbf\xbdname", false, 3};

    // The folder's own order, as the system enumerates it.
    std::vector<DirEntryInfo> expected;
    // at() throws for a name that was never recorded, and the size check after the loop catches
    // missing ones. This order matters because equal keys keep it when sorted.
    for (const auto& entry : fs::directory_iterator(at("big")))
        expected.push_back(made.at(entry.path().filename().string()));
    ASSERT_EQ(expected.size(), made.size());
    const std::string want = agent::format_listing(expected);
    auto r = agent::list_directory(at("big"));
    ASSERT_TRUE(r.ok()) << r.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two listings of over nine
    // thousand lines.
    EXPECT_TRUE(*r == want);
    // No helper thread (a machine of one core), and one.
    for (std::size_t helpers : {0u, 1u}) {
        auto few = agent::list_directory(at("big"), helpers);
        ASSERT_TRUE(few.ok()) << few.error();
        EXPECT_TRUE(*few == want) << helpers << " helpers";
    }
}

}  // namespace
}  // namespace kelo::testing
