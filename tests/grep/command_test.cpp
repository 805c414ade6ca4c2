// agent_grep through the real dispatcher, and through kelo-invoke.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "tests/core/test_app.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

// Runs the search command from the outside on files in a temporary folder. One test hands a table
// of arguments to the dispatcher held by the app member and checks both the outcome flag and the
// value. The other starts a separate process through the shell and takes from the app only the
// home setting for its environment.
class GrepCommand : public TempDirTest {
protected:
    TestApp app;
};

TEST_F(GrepCommand, ReadsItsArgumentsInOrder) {
    put(at("f.txt"), "Error here\nerror there\n");
    const std::string f = at("f.txt");
    struct Case {
        Value args;
        bool ok;
        Value answer;
    };
    // Only the last row has two faults, a refused pattern and a refused glob, and the pattern's
    // message wins. An empty include is a filter that no file name meets, so that row succeeds
    // with an empty string.
    const Case cases[] = {
        {{{"path", f}}, false, "invalid args `pattern` for command `agent_grep`: command agent_grep missing required key pattern"},
        {{{"pattern", 5}, {"path", f}}, false,
         "invalid args `pattern` for command `agent_grep`: invalid type: integer `5`, expected a string"},
        {{{"pattern", "x"}, {"path", f}, {"caseInsensitive", "yes"}}, false,
         "invalid args `caseInsensitive` for command `agent_grep`: invalid type: string \"yes\", expected a boolean"},
        // Null reads as absent: no filter, case-sensitive.
        {{{"pattern", "Error"}, {"path", f}, {"include", nullptr}, {"caseInsensitive", nullptr}}, true, f + ":1:Error here"},
        {{{"pattern", "Error"}, {"path", f}, {"caseInsensitive", true}}, true, f + ":1:Error here\n" + f + ":2:error there"},
        {{{"pattern", "Error"}, {"path", f}, {"include", ""}}, true, ""},
        {{{"pattern", "(?<=a)"}, {"path", f}, {"include", "a***"}}, false,
         "Invalid pattern: regex parse error:\n    (?<=a)\n    ^^^^\n"
         "error: look-around, including look-ahead and look-behind, is not supported"},
    };
    for (const auto& c : cases) {
        auto out = app.call("agent_grep", c.args);
        ASSERT_TRUE(out->done) << c.args;
        EXPECT_EQ(out->ok, c.ok) << c.args;
        EXPECT_EQ(out->value, c.answer) << c.args;
    }
}

TEST_F(GrepCommand, FindsACyrillicWordInALegacyFileThroughKeloInvoke) {
    put(at("ru.txt"), "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0!\n\xC4\xEE \xF1\xE2\xE8\xE4\xE0\xED\xE8\xFF\n");
    // The JSON stands in single quotes for the shell, so neither the pattern nor the folder's path
    // may hold one. Sending stderr along puts a rejection into the compared text.
    const std::string command = app.home_dir.home_env() + " '" KELO_INVOKE_PATH "' agent_grep '{\"pattern\":\"свидания\",\"path\":\"" +
                                dir.string() + "\"}' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    EXPECT_EQ(out, "\"" + at("ru.txt") + ":2:До свидания\"\n");
}

}  // namespace
}  // namespace kelo::testing
