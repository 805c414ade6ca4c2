/*
 * Tables of path texts check how folder_part, file_name, without_last_step and join treat the same
 * characters under Windows and POSIX rules. The style goes in with each call, so both grammars are
 * tested on one host, and the tests create no files: only the text matters. Rows are independent,
 * and a failed split row prints its path and lets the later rows run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "file_ops/path_grammar.h"

namespace kelo::file_ops::paths {
namespace {

struct Case {
    Style style;
    const char* path;
    // An absent value and an empty one are different answers: a bare "f.txt" has the folder "",
    // while "C:\" has no folder at all.
    std::optional<std::string> folder;
    std::optional<std::string> name;
};

const std::nullopt_t none = std::nullopt;

TEST(PathGrammar, FolderPartAndFileName) {
    // The root of a path keeps its separator and deeper folders lose theirs: "C:\notes.txt" gives
    // "C:\", but "C:\Users\ada\notes.txt" gives "C:\Users\ada". A drive without a separator stays
    // "C:", since "C:notes.txt" is relative to that drive's current folder and "C:\notes.txt" is
    // not.
    const Case cases[] = {
        // Windows: drives, shares, devices, verbatim prefixes, mixed separators.
        {Style::Windows, "C:\\Users\\ada\\notes.txt", "C:\\Users\\ada", "notes.txt"},
        {Style::Windows, "C:/Users\\ada/notes.txt", "C:/Users\\ada", "notes.txt"},
        {Style::Windows, "C:\\notes.txt", "C:\\", "notes.txt"},
        {Style::Windows, "C:notes.txt", "C:", "notes.txt"},
        {Style::Windows, "C:\\", none, none},
        {Style::Windows, "C:", none, none},
        {Style::Windows, "\\\\server\\share\\dir\\f.txt", "\\\\server\\share\\dir", "f.txt"},
        {Style::Windows, "\\\\server\\share\\f.txt", "\\\\server\\share\\", "f.txt"},
        {Style::Windows, "//server/share/f.txt", "//server/share/", "f.txt"},
        {Style::Windows, "\\\\server\\share", none, none},
        {Style::Windows, "\\\\server\\share\\", none, none},
        {Style::Windows, "\\\\.\\pipe\\name", "\\\\.\\pipe\\", "name"},
        {Style::Windows, "\\\\?\\C:\\dir\\f.txt", "\\\\?\\C:\\dir", "f.txt"},
        {Style::Windows, "\\\\?\\C:\\dir/f.txt", "\\\\?\\C:\\", "dir/f.txt"},  // verbatim: "/" is a letter
        {Style::Windows, "\\\\?\\UNC\\server\\share\\f.txt", "\\\\?\\UNC\\server\\share\\", "f.txt"},
        {Style::Windows, "dir\\sub\\", "dir", "sub"},
        {Style::Windows, "dir\\\\f.txt", "dir", "f.txt"},
        {Style::Windows, "f.txt", "", "f.txt"},
        {Style::Windows, "\\f.txt", "\\", "f.txt"},
        {Style::Windows, "dir\\..", "dir", none},
        {Style::Windows, "", none, none},
        // POSIX: "\" is an ordinary character.
        {Style::Posix, "/home/ada/notes.txt", "/home/ada", "notes.txt"},
        {Style::Posix, "/notes.txt", "/", "notes.txt"},
        {Style::Posix, "/", none, none},
        {Style::Posix, "a/b/", "a", "b"},
        {Style::Posix, "a//b", "a", "b"},
        {Style::Posix, "a\\b", "", "a\\b"},
        {Style::Posix, "C:\\x", "", "C:\\x"},
        {Style::Posix, ".", none, none},
        {Style::Posix, "a/.", "", none},
        {Style::Posix, "../x", "..", "x"},
    };
    for (const auto& c : cases) {
        const auto folder = folder_part(c.path, c.style);
        const auto name = file_name(c.path, c.style);
        // An owned optional string gives both branches one type, so an absent part compares with
        // none and an empty result is not dereferenced.
        EXPECT_EQ(folder ? std::optional<std::string>(std::string(*folder)) : std::nullopt, c.folder) << c.path;
        EXPECT_EQ(name ? std::optional<std::string>(std::string(*name)) : std::nullopt, c.name) << c.path;
    }
}

// Unlike the folder part, a "." step is a step: "a/." lies in "a", as its
// folder is made.
TEST(PathGrammar, WithoutLastStep) {
    // Separators around the removed step go with it: "a//.//" comes down to "a". A root has no
    // step to remove, so "/" gives none, whereas "." is a step and leaves the empty string.
    const struct {
        Style style;
        const char* path;
        std::optional<std::string> parent;
    } cases[] = {
        {Style::Posix, "a/.", "a"},
        {Style::Posix, "a/./", "a"},
        {Style::Posix, "a//.//", "a"},
        {Style::Posix, "a/./.", "a/."},
        {Style::Posix, "a/./b", "a/."},
        {Style::Posix, "a/b", "a"},
        {Style::Posix, "a/..", "a"},
        {Style::Posix, "./.", "."},
        {Style::Posix, ".", ""},
        {Style::Posix, "/.", "/"},
        {Style::Posix, "/", none},
        {Style::Posix, "", none},
        {Style::Windows, "C:\\a\\.", "C:\\a"},
        {Style::Windows, "C:\\a/./", "C:\\a"},
        {Style::Windows, "C:\\.", "C:\\"},
        {Style::Windows, "C:.", "C:"},
        {Style::Windows, "\\\\server\\share\\.", "\\\\server\\share\\"},
        {Style::Windows, "\\\\?\\C:\\a/.", "\\\\?\\C:\\"},  // verbatim: "a/." is one name
    };
    for (const auto& c : cases) {
        const auto parent = without_last_step(c.path, c.style);
        EXPECT_EQ(parent ? std::optional<std::string>(std::string(*parent)) : std::nullopt, c.parent) << c.path;
    }
}

// A separator goes in only where one is needed: not after an existing one, an empty base or a bare
// drive, as "C:\f" would name another file than "C:f". Under POSIX a final "\" belongs to the
// name, so "dir\" still gets its "/".
TEST(PathGrammar, Join) {
    EXPECT_EQ(join("C:\\dir", "f", Style::Windows), "C:\\dir\\f");
    EXPECT_EQ(join("C:/dir/", "f", Style::Windows), "C:/dir/f");
    EXPECT_EQ(join("C:", "f", Style::Windows), "C:f");
    EXPECT_EQ(join("\\\\server\\share\\", "f", Style::Windows), "\\\\server\\share\\f");
    EXPECT_EQ(join("", "f", Style::Windows), "f");
    EXPECT_EQ(join("dir", "f", Style::Posix), "dir/f");
    EXPECT_EQ(join("dir/", "f", Style::Posix), "dir/f");
    EXPECT_EQ(join("dir\\", "f", Style::Posix), "dir\\/f");
    EXPECT_EQ(join("/", "f", Style::Posix), "/f");
}

}  // namespace
}  // namespace kelo::file_ops::paths
