/*
 * Builds small folder trees in a temporary folder and checks the text that agent::glob_files
 * returns for them. The result is one string with a path per line, so the helpers split it and,
 * where order doesn't matter, turn it into a set. The cases with fixed limits or a fixed order
 * look at the lines directly. Expected paths are built from the same start string that is passed
 * in, since results repeat that spelling.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "agent_tools/agent_commands.h"
#include "agent_tools/glob_files.h"
#include "file_ops/file_frame.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

// A final newline makes no difference here: "a\nb" and "a\nb\n" both give two lines. A test that
// cares about it has to look at the raw text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class GlobFiles : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directories(at("proj/src/util"));
        put(at("proj/README.md"), "");
        put(at("proj/.env"), "");
        put(at("proj/src/main.rs"), "");
        put(at("proj/src/util/strings.rs"), "");
        put(at("proj/src/util/NOTES.RS"), "");
        fs::create_directories(at("proj/src.rs"));  // a folder whose name matches
        // The target is relative to the link's own folder, so it reaches proj/src. A walk that
        // followed it would also report link.rs/main.rs, which the exact sets below would reject.
        fs::create_symlink("src", at("proj/link.rs"));
    }
    // Returning a set drops order and duplicates, so use this only where neither matters.
    std::set<std::string> found(const std::string& pattern, const std::string& path) {
        auto r = agent::glob_files(pattern, path);
        EXPECT_TRUE(r.ok()) << r.error();
        // EXPECT_TRUE does not end the function, so a failed result is replaced by empty text
        // instead of being dereferenced.
        const auto l = lines(r.ok() ? *r : std::string());
        return {l.begin(), l.end()};
    }
};

TEST_F(GlobFiles, NamesMatchAloneWhateverTheirKind) {
    const std::string root = at("proj");
    const std::set<std::string> rs = {root + "/src/main.rs", root + "/src/util/strings.rs", root + "/src.rs",
                                      root + "/link.rs"};
    EXPECT_EQ(found("*.rs", root), rs);
    EXPECT_EQ(found("**/*.rs", root), rs);  // a leading "**/" adds nothing for names
    EXPECT_EQ(found("*.RS", root), std::set<std::string>{root + "/src/util/NOTES.RS"});
    EXPECT_EQ(found("src/*.rs", root), std::set<std::string>{});  // names hold no separator
    EXPECT_EQ(found(".*", root), std::set<std::string>{root + "/.env"});
    EXPECT_EQ(found("", root), std::set<std::string>{});
    EXPECT_EQ(found("*", at("missing")), std::set<std::string>{});
    EXPECT_EQ(found("**", root).size(), 10u);  // the folder itself and its nine entries
}

TEST_F(GlobFiles, TheFolderItselfComesFirstAsSpelled) {
    auto r = agent::glob_files("*", at("proj/src") + "/");
    ASSERT_TRUE(r.ok());
    const auto l = lines(*r);
    // Five lines are src itself, main.rs, util and the two files inside util.
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], at("proj/src") + "/");
    for (std::size_t i = 1; i < l.size(); ++i) EXPECT_EQ(l[i].rfind(at("proj/src") + "/", 0), 0u) << l[i];

    // A start without a last component is matched by its whole spelling.
    const auto cwd = fs::current_path();
    fs::current_path(at("proj/src/util"));
    auto dot = agent::glob_files(".", ".");
    // The working directory belongs to the whole process. It is restored before the assertion
    // because a failing ASSERT_TRUE returns at once and would leave later tests in this folder.
    fs::current_path(cwd);
    ASSERT_TRUE(dot.ok());
    EXPECT_EQ(*dot, ".");
}

TEST_F(GlobFiles, DepthTenAndTheBudgetOfAHundred) {
    std::string path = at("deep");
    fs::create_directory(path);
    for (int depth = 1; depth <= 11; ++depth) {
        path += "/level";
        fs::create_directory(path);
        put(path + "/hit" + std::to_string(depth + 1), "");
    }
    // hitN sits at depth N: hit10 is reached, hit11 and hit12 are not.
    const auto hits = found("hit*", at("deep"));
    // Nine hits are hit2 to hit10, as the loop creates no hit1.
    EXPECT_EQ(hits.size(), 9u);
    EXPECT_EQ(hits.count(at("deep") + "/level/level/level/level/level/level/level/level/level/hit10"), 1u);

    fs::create_directory(at("many"));
    for (int i = 0; i < 150; ++i) put(at("many/f" + std::to_string(i)), "");
    auto r = agent::glob_files("f*", at("many"));
    ASSERT_TRUE(r.ok());
    const auto l = lines(*r);
    // The folder "many" does not match "f*" and takes no place in the budget, so all hundred lines
    // are files.
    EXPECT_EQ(l.size(), 100u);
    EXPECT_NE(r->back(), '\n');
    // Exactly the first hundred in the system's order.
    std::vector<std::string> order;
    for (const auto& e : fs::directory_iterator(at("many"))) order.push_back(e.path().string());
    EXPECT_EQ(l, std::vector<std::string>(order.begin(), order.begin() + 100));
}

TEST_F(GlobFiles, InvalidPatternsFailBeforeAnyWalk) {
    for (const auto& path : {at("proj"), at("missing")}) {
        auto r = agent::glob_files("a[", path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Invalid pattern: Pattern syntax error near position 1: invalid range pattern");
    }
    // The NUL is added as a std::string of length one, because a plain literal would be cut off at
    // it.
    auto nul = agent::agent_glob("*", at("proj") + std::string(1, '\0') + "x");
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), file_ops::kNulInPath);
}

}  // namespace
}  // namespace kelo::testing
