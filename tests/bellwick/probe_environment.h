// The environment of the programs a card test starts on an X display (the C
// program on the card library among them).
#pragma once

#include <map>
#include <string>

#include "tests/gtk/harness.h"

namespace kelo::bellwick_test {

// Our display, and the leak checker (when it is built in) told about
// fontconfig.
inline std::map<std::string, std::string> probe_environment(const std::string& display) {
    auto env = kelo::gtktest::clean_environment();
    env["DISPLAY"] = display;
    std::string& lsan = env["LSAN_OPTIONS"];
    lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" + BELLWICK_TEST_DIR + "/lsan.supp";
    return env;
}

}  // namespace kelo::bellwick_test
