#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "pdf_ops/subprocess.h"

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

// Runs `qpdf --check` on the file, for at most a minute; true when it finds
// neither an error nor a warning. The report holds what qpdf wrote, standard
// error included.
inline bool qpdf_check_passes(const std::string& path, std::string* report = nullptr) {
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) return false;
    auto run = run_child({"/bin/sh", "-c", "exec qpdf --check \"$1\" 2>&1", "sh", path}, null_in,
                         std::chrono::minutes(1));
    ::close(null_in);
    if (!run) {
        if (report != nullptr) *report = run.error();
        return false;
    }
    if (report != nullptr) {
        *report = run->output;
        if (run->timed_out) *report += "\n(qpdf --check did not end within a minute)";
    }
    return run->exited && run->exit_code == 0 &&
           run->output.find("No syntax or stream encoding errors found") != std::string::npos &&
           run->output.find("WARNING") == std::string::npos;
}

}  // namespace kelo::pdf::testing
