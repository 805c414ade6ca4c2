// The README's two commands work alone on a fresh machine: both install the
// missing packages before anything else.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
}

TEST(Scripts, BothCommandsInstallWhatIsMissingFirst) {
    const fs::path dir = fs::temp_directory_path() / ("kelo-scripts-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    // A machine where no package is installed yet; the package tool only
    // records what it is asked and fails, so nothing else runs.
    const fs::path calls = dir / "calls";
    write_script(dir / "bin" / "dpkg-query", "exit 1");
    write_script(dir / "bin" / "apt-get", "echo \"apt-get $*\" | cut -c1-40 >> '" + calls.string() + "'; exit 1");
    write_script(dir / "bin" / "sudo", "\"$@\"");
    for (const char* tool : {"cmake", "ctest", "xvfb-run"})
        write_script(dir / "bin" / tool, "echo '" + std::string(tool) + "' >> '" + calls.string() + "'; exit 0");
    for (const char* script : {"scripts/test", "scripts/run"}) {
        fs::remove(calls);
        const std::string cmd = "PATH='" + (dir / "bin").string() + ":/usr/bin:/bin' KELO_BUILD_DIR='" +
                                (dir / "build").string() + "' bash '" KELO_SOURCE_DIR "/" + script +
                                "' >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        EXPECT_NE(WEXITSTATUS(status), 0) << script;
        EXPECT_EQ(read_file(calls), "apt-get update\n") << script;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
