// Stand-ins for the system programs under a temporary "SystemRoot": shell
// scripts named as the programs, driven by files in the same folder.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/scoped_env.h"
#include "tests/core/test_app.h"

namespace kelo::testing {

// Declaration order matters: root is built from owner, dir from root, and the two environment
// variables from those, so moving a member up would read one not yet built.
struct SystemRoot {
    TempDir owner;
    std::string root = owner.path();
    std::string dir = root + "/System32";
    ScopedEnv env{"SystemRoot", root};
    ScopedEnv stub_dir{"STUB_DIR", dir};

    SystemRoot() { std::filesystem::create_directories(dir); }
    // Adds the shebang line itself, so script holds only the body. write closes the file before
    // chmod makes it executable.
    void install(const std::string& name, const std::string& script) {
        write(name, "#!/bin/sh\n" + script);
        ::chmod((dir + "/" + name).c_str(), 0755);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name, std::ios::binary) << text; }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir + "/" + name); }
    // A file that cannot be opened reads as an empty string; use exists to tell it from an empty
    // file.
    std::string read(const std::string& name) const {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A final newline adds no entry: "a\nb\n" gives two lines, while an empty line in between is
    // kept. A missing file gives an empty list.
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> out;
        std::istringstream in(read(name));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

}  // namespace kelo::testing
