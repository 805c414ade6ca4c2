// The path grammar and the base directories behind plugin:path|....
#include <gtest/gtest.h>

#include "host/plugins/path_commands.h"
#include "tests/core/test_app.h"

namespace kelo {
namespace {

TEST(PathCommands, Grammar) {
    using namespace host::commands;
    // A ".." at the root is dropped, but a relative path keeps those it cannot cancel: in
    // ../a/../.. the a goes with the next "..", leaving ../.. as the answer.
    const std::pair<const char*, const char*> normalised[] = {
        {"", "."},          {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
        {"../a/../..", "../.."}, {"a/..", "."}, {"./", "."},
    };
    for (const auto& [in, out] : normalised) EXPECT_EQ(path_normalize(in), out) << in;
    // Empty parts are skipped and the joined text is then normalised: /a/b/../c becomes /a/c.
    EXPECT_EQ(path_join({"/a", "", "b/", "../c"}), "/a/c");
    EXPECT_EQ(path_join({}), ".");
    // A later absolute part discards what came before it, including the working directory.
    EXPECT_EQ(path_resolve({"x", "/abs", "y"}, "/cwd"), "/abs/y");
    EXPECT_EQ(path_resolve({"x/..", "y"}, "/cwd"), "/cwd/y");
    // The extension comes without its dot and from the last dot only; a leading dot starts a
    // hidden name, not an extension.
    const std::tuple<const char*, const char*, const char*, const char*> names[] = {
        // path, dirname, basename, extname
        {"/a/b/report.tar.gz", "/a/b", "report.tar.gz", "gz"},
        {"/a/b/", "/a", "b", ""},
        {"/", "/", "", ""},
        {"file", ".", "file", ""},
        {"/x/.hidden", "/x", ".hidden", ""},
        {"/x", "/", "x", ""},
    };
    for (const auto& [p, dir, base, ext] : names) {
        EXPECT_EQ(path_dirname(p), dir) << p;
        EXPECT_EQ(path_basename(p, std::nullopt), base) << p;
        EXPECT_EQ(path_extname(p), ext) << p;
    }
    EXPECT_EQ(path_basename("/a/notes.txt", std::string(".txt")), "notes");
    // The suffix is kept when it is the whole name, so the result is not empty.
    EXPECT_EQ(path_basename("/a/.txt", std::string(".txt")), ".txt");
}

TEST(PathCommands, BaseDirectoriesFollowTheProgramsFolders) {
    testing::TestApp shell;
    auto resolve = [&](const char* dir, const char* path) {
        Value args{{"directory", dir}};
        // With no path given the key is left out altogether, and the base directory itself is the
        // answer.
        if (path) args["path"] = path;
        return shell.call("plugin:path|resolve_directory", args);
    };
    const std::string home = shell.home;
    EXPECT_EQ(resolve("$APPDATA", "legacy.json")->value, home + "/.config/ai.velnor.kelo-agent/legacy.json");
    EXPECT_EQ(resolve("$APPLOCALDATA", nullptr)->value, home + "/.local/share/ai.velnor.kelo-agent");
    EXPECT_EQ(resolve("$APPLOG", "kelo-agent.log")->value, home + "/.local/share/ai.velnor.kelo-agent/logs/kelo-agent.log");
    // The appended path is normalised too, so a/../b ends as b.
    EXPECT_EQ(resolve("DOWNLOAD", "a/../b")->value, home + "/Downloads/b");
    EXPECT_EQ(resolve("$HOME", nullptr)->value, home);
    auto unknown = resolve("$NOWHERE", nullptr);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->value, "unknown base directory `$NOWHERE`");
    // One element of the wrong type refuses the whole list.
    auto join = shell.call("plugin:path|join", Value{{"paths", {"a", 3}}});
    EXPECT_EQ(join->value, "invalid args `paths` for command `plugin:path|join`: expected a sequence of strings");
    EXPECT_EQ(shell.call("plugin:path|is_absolute", Value{{"path", "/x"}})->value, true);
}

}  // namespace
}  // namespace kelo
