#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace kelo::pdf::testing {

inline std::string fixture(const std::string& name) { return std::string(KELO_FIXTURES_DIR) + "/pdf/" + name; }

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file under the test's temporary folder, removed at the end.
class TempFile {
public:
    explicit TempFile(const std::string& contents, const std::string& suffix = ".pdf") {
        static int serial = 0;
        path_ = ::testing::TempDir() + "kelo_pdf_" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + suffix;
        std::ofstream(path_, std::ios::binary) << contents;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline bool have_qpdf_tool() { return std::system("qpdf --version >/dev/null 2>&1") == 0; }

// Runs `qpdf --check` on the file; true when it finds no error.
inline bool qpdf_check_passes(const std::string& path, std::string* report = nullptr) {
    std::string cmd = "qpdf --check '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (report != nullptr) *report = out;
    return rc == 0 && out.find("No syntax or stream encoding errors found") != std::string::npos;
}

}  // namespace kelo::pdf::testing
