/*
 * Walks real folder trees built in a temporary directory and checks the order, depth, kind and
 * path of what the walker reports. Most tests go through walk_all, which drains a walker into a
 * list of text lines and an error count; two step a walker by hand to see the end after an error
 * and to open an entry.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent_tools/walk.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using agent::walk::Kind;
using agent::walk::Options;
using agent::walk::Walker;

struct Seen {
    std::vector<std::string> entries;  // "depth kind path"
    std::size_t errors = 0;
};

// Calls next until End. An error is only counted and the loop goes on, so this also relies on the
// walker reaching End after errors.
Seen walk_all(const std::string& root, Options options = {}) {
    Seen seen;
    Walker w(root, options);
    for (;;) {
        const auto step = w.next();
        if (step == Walker::Step::End) break;
        if (step == Walker::Step::Error) {
            ++seen.errors;
            continue;
        }
        const char* kind = w.kind() == Kind::Dir ? "d" : w.kind() == Kind::File ? "f" : w.kind() == Kind::Symlink ? "l" : "o";
        seen.entries.push_back(std::to_string(w.depth()) + " " + kind + " " + w.path());
    }
    return seen;
}

using Walk = TempDirTest;

TEST_F(Walk, FoldersComeBeforeTheirContentsAndLinksAreNotFollowed) {
    fs::create_directories(at("t/a/b"));
    put(at("t/a/b/leaf.txt"), "x");
    fs::create_symlink("a", at("t/link-to-a"));
    fs::create_symlink(".", at("t/a/loop"));  // a loop, never entered
    const Seen seen = walk_all(at("t"));
    EXPECT_EQ(seen.errors, 0u);
    ASSERT_FALSE(seen.entries.empty());
    EXPECT_EQ(seen.entries[0], "0 d " + at("t"));
    const auto index = [&](const std::string& e) {
        for (std::size_t i = 0; i < seen.entries.size(); ++i)
            if (seen.entries[i] == e) return static_cast<long>(i);
        // A missing entry gives -1, which is less than any real index. That is why a is checked
        // first: with a at 0 or more, a < b < leaf also proves that the other two were found.
        return -1L;
    };
    const long a = index("1 d " + at("t/a")), b = index("2 d " + at("t/a/b"));
    const long leaf = index("3 f " + at("t/a/b/leaf.txt"));
    ASSERT_GE(a, 0);
    EXPECT_LT(a, b);
    EXPECT_LT(b, leaf);
    EXPECT_GE(index("1 l " + at("t/link-to-a")), 0);
    EXPECT_GE(index("2 l " + at("t/a/loop")), 0);
    // The six are t, a, b, leaf.txt and the two links; a followed link would add more.
    EXPECT_EQ(seen.entries.size(), 6u);
}

TEST_F(Walk, StartThatIsALinkToAFolderIsEntered) {
    fs::create_directories(at("real"));
    put(at("real/f"), "x");
    fs::create_symlink("real", at("start"));
    const Seen seen = walk_all(at("start/"));
    ASSERT_EQ(seen.entries.size(), 2u);
    EXPECT_EQ(seen.entries[0], "0 d " + at("start/"));
    EXPECT_EQ(seen.entries[1], "1 f " + at("start/f"));  // no doubled separator
}

TEST_F(Walk, DepthLimitAndDeepTrees) {
    // A chain of 80 folders: more than the walker keeps open at once.
    std::string path = at("deep");
    fs::create_directory(path);
    for (int i = 1; i <= 80; ++i) {
        path += "/d";
        fs::create_directory(path);
        put(path + "/f" + std::to_string(i), "");
    }
    const Seen all = walk_all(at("deep"));
    EXPECT_EQ(all.errors, 0u);
    EXPECT_EQ(all.entries.size(), 1u + 80 * 2);
    std::size_t deepest_of_all = 0;
    for (const auto& e : all.entries) deepest_of_all = std::max<std::size_t>(deepest_of_all, std::stoul(e));
    // Folder number i sits at depth i and its file at i + 1, so the last file, f80, is at 81.
    // std::stoul reads just the leading depth of each line.
    EXPECT_EQ(deepest_of_all, 81u);

    const Seen limited = walk_all(at("deep"), Options{10});
    // Depth 10 holds the tenth folder and the ninth folder's file; nothing deeper.
    std::size_t deepest = 0;
    for (const auto& e : limited.entries) deepest = std::max<std::size_t>(deepest, std::stoul(e));
    EXPECT_EQ(deepest, 10u);
    // The start, folders 1 to 10, and files f1 to f9 at depths 2 to 10 make 20 entries; f10 would
    // be at depth 11.
    EXPECT_EQ(limited.entries.size(), 1u + 10 + 9);
}

TEST_F(Walk, ErrorsArePassedAndTheWalkGoesOn) {
    const Seen missing = walk_all(at("missing"));
    EXPECT_EQ(missing.errors, 1u);
    EXPECT_TRUE(missing.entries.empty());

    put(at("file.txt"), "x");
    const Seen single = walk_all(at("file.txt"));
    ASSERT_EQ(single.entries.size(), 1u);
    EXPECT_EQ(single.entries[0], "0 f " + at("file.txt"));

    // The NUL byte is added as a std::string, since a literal would end there. The path must be
    // refused as a whole, not cut to the existing file.txt.
    Walker w(at("file.txt") + std::string(1, '\0') + "x");
    EXPECT_EQ(w.next(), Walker::Step::Error);
    EXPECT_EQ(w.next(), Walker::Step::End);
}

TEST_F(Walk, EntriesOpenRelativeToTheirFolder) {
    fs::create_directories(at("t/sub"));
    put(at("t/sub/data"), "payload");
    Walker w(at("t"));
    int found = 0;
    while (w.next() != Walker::Step::End) {
        if (w.name() != "data") continue;
        const int fd = w.open_entry(O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char buf[16] = {};
        // The 7 bytes of "payload" show that the descriptor belongs to this entry, although the
        // file lies one folder below the start.
        EXPECT_EQ(::read(fd, buf, sizeof buf), 7);
        ::close(fd);
        ++found;
    }
    EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace kelo::testing
