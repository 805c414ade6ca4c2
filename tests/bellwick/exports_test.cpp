// The shared object's dynamic symbol table holds the four C functions and
// nothing of the library's internals.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Names of the defined dynamic symbols, as nm prints them ("ADDRESS TYPE NAME").
std::set<std::string> exported_names(const std::string& library, int* status) {
    const std::string cmd = "nm -D --defined-only '" + library + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::set<std::string> names;
    if (!pipe) return names;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    *status = ::pclose(pipe);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) names.insert(name);
    }
    return names;
}

TEST(BellwickExports, OnlyTheCFunctions) {
    int status = -1;
    const auto names = exported_names(BELLWICK_LIBRARY, &status);
    ASSERT_EQ(status, 0) << "nm failed on " << BELLWICK_LIBRARY;
    const std::set<std::string> expected = {"bwk_dismiss_all_notifications", "bwk_init_kit",
                                            "bwk_set_action_callback", "bwk_show_file_notification"};
    EXPECT_EQ(names, expected) << names.size() << " symbols exported";
}

}  // namespace
