// Reads one legacy Office file and extracts its text, as a process of its own
// so that it can be timed side by side with the command-line peers.
// Usage: bench_legacy FILE [REPEAT]  (prints the text length and the time of
// the fastest extraction in milliseconds on stderr).
//        bench_legacy --text FILE  (prints the extracted text, to compare
// the output of two builds).
// The file is read the way the program reads a document for its text: into
// one buffer of the file's size, then handed to the extraction entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text_extract/text_extract.h"

namespace {

std::string read_file(const char* path) {
    std::string bytes;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_legacy FILE [REPEAT] | --text FILE\n");
        return 2;
    }
    if (std::string_view(argv[1]) == "--text" && argc > 2) {
        auto r = kelo::text::extract_document_text(argv[2], read_file(argv[2]));
        std::fwrite(r.value.data(), 1, r.value.size(), stdout);
        return r.is_text() ? 0 : 1;
    }
    int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
    if (repeat < 1) repeat = 1;
    double best = 1e300;
    std::size_t length = 0;
    for (int i = 0; i < repeat; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = kelo::text::extract_document_text(argv[1], read_file(argv[1]));
        auto t1 = std::chrono::steady_clock::now();
        length = r.value.size();
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (ms < best) best = ms;
        if (!r.is_text()) std::fprintf(stderr, "sentence: %s\n", r.value.c_str());
    }
    std::printf("%zu\n", length);
    std::fprintf(stderr, "best %.2f ms\n", best);
    return 0;
}
