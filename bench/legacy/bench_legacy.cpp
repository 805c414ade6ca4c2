// Reads one legacy Office file and extracts its text, as a process of its own
// so that it can be timed side by side with the command-line peers.
// Usage: bench_legacy FILE [REPEAT]  (prints the text length and the time of
// the fastest extraction in milliseconds on stderr).
//        bench_legacy --text FILE  (prints the extracted text, to compare
// the output of two builds).
// The file is read by the program's own reader for documents, then handed to
// the extraction entry, as read_file_text does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "file_ops/read_file_text.h"
#include "text_extract/text_extract.h"

namespace {

std::string read_file(const char* path) {
    auto bytes = kelo::file_ops::read_text_bytes(path);
    if (!bytes) {
        std::fprintf(stderr, "%s: %s\n", path, bytes.error().c_str());
        std::exit(1);
    }
    return std::move(*bytes);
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
