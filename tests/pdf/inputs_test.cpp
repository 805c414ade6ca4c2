// The PDF commands read regular files only, refuse paths with a NUL byte and
// answer promptly for inputs that can never be a PDF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pdf_ops/pdf_ops.h"
#include "pdf_test_util.h"

namespace kelo::pdf {
namespace {

using testing::fixture;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotRegular = "not a regular file: devices, pipes and sockets cannot be read as text";

struct Answers {
    std::string count, text, pages;
    double seconds = 0;
};

// Folds each command's outcome into one string, so a test can compare successes and failures
// alike: the JSON text or the error, and a bare "ok" for extracted pages, whose content does not
// matter here. The single time covers all three calls, so a limit on it bounds their sum.
Answers ask_all(const std::string& path) {
    const auto t0 = Clock::now();
    Answers a;
    auto c = pdf_page_count(path);
    a.count = c ? c->dump() : c.error();
    auto t = pdf_extract_text(path, 1, 1);
    a.text = t ? t->dump() : t.error();
    auto p = pdf_extract_pages(path, 1, 1);
    a.pages = p ? std::string("ok") : p.error();
    a.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return a;
}

TEST(PdfInputs, SpecialFilesAreRefusedAtOnce) {
    // mkfifo fails when the name already exists; the process id keeps test runs side by side from
    // meeting.
    const std::string fifo = ::testing::TempDir() + "kelo_pdf_fifo_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Cleanup {
        std::string p;
        ~Cleanup() { ::unlink(p.c_str()); }
    } cleanup{fifo};

    // Nothing ever writes to the pipe and /dev/zero has no end, so a plain blocking open of the
    // first or a full read of the second would hang.
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        Answers a = ask_all(path);
        EXPECT_EQ(a.count, "cannot parse PDF " + path + ": " + kNotRegular);
        EXPECT_EQ(a.pages, "cannot parse PDF " + path + ": " + kNotRegular);
        EXPECT_EQ(a.text, "cannot read " + path + ": " + kNotRegular);
        EXPECT_LT(a.seconds, 5.0) << path;
    }

    const std::string dir = std::string(KELO_FIXTURES_DIR) + "/pdf";
    // A directory gets other texts than a device: the text command passes on the system's reason,
    // the page count says only "IO error".
    Answers d = ask_all(dir);
    EXPECT_EQ(d.count, "cannot parse PDF " + dir + ": IO error");
    EXPECT_EQ(d.text, "cannot read " + dir + ": Is a directory");
}

TEST(PdfInputs, AHugeFileIsRefusedBeforeItIsRead) {
    // Sparse: no disk space is used.
    testing::TempFile file("", ".pdf");
    const int fd = ::open(file.path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // 4 << 30 is 4294967296 bytes, the 4096 MB of the expected text. The shift is done in off_t
    // because it would overflow a plain int.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
    Answers a = ask_all(file.path());
    const std::string why = "the file is too large (4096 MB; PDF files over 1024 MB cannot be read)";
    EXPECT_EQ(a.count, "cannot parse PDF " + file.path() + ": " + why);
    EXPECT_EQ(a.text, "cannot read " + file.path() + ": " + why);
    EXPECT_LT(a.seconds, 5.0);
}

TEST(PdfInputs, APathWithANulByteIsRefused) {
    const std::string real = fixture("five_pages.pdf");
    // The part before the NUL names a real document: it must not be opened.
    const std::string path = real + std::string(1, '\0') + "x";
    // All three commands give the same sentence, with neither a prefix of their own nor the path.
    Answers a = ask_all(path);
    const std::string text = "file name contained an unexpected NUL byte";
    EXPECT_EQ(a.count, text);
    EXPECT_EQ(a.text, text);
    EXPECT_EQ(a.pages, text);
}

}  // namespace
}  // namespace kelo::pdf
