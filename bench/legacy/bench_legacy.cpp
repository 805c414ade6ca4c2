// Reads one legacy Office file and extracts its text, as a process of its own
// so that it can be timed side by side with the command-line peers.
// Usage: bench_legacy FILE [REPEAT]  (prints the text length and the time of
// the fastest extraction in milliseconds on stderr).
//        bench_legacy --text FILE  (prints the extracted text, to compare
// the output of two builds).
// The file is mapped into memory read-only (read whole when it cannot be),
// so that its bytes come straight from the page cache, as the peers' reads do.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "text_extract/text_extract.h"

namespace {

// The file's bytes, mapped or read.
class FileBytes {
public:
    explicit FileBytes(const char* path) {
        int fd = ::open(path, O_RDONLY);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                map_ = p;
                size_ = static_cast<std::size_t>(st.st_size);
            }
        }
        if (fd >= 0) ::close(fd);
        if (!map_) {
            std::ifstream in(path, std::ios::binary);
            read_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    ~FileBytes() {
        if (map_) ::munmap(map_, size_);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    std::string_view bytes() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(read_);
    }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string read_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_legacy FILE [REPEAT] | --text FILE\n");
        return 2;
    }
    if (std::string_view(argv[1]) == "--text" && argc > 2) {
        FileBytes file(argv[2]);
        auto r = kelo::text::extract_compound_file_text(argv[2], file.bytes());
        std::fwrite(r.value.data(), 1, r.value.size(), stdout);
        return r.is_text() ? 0 : 1;
    }
    int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
    if (repeat < 1) repeat = 1;
    double best = 1e300;
    std::size_t length = 0;
    for (int i = 0; i < repeat; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        FileBytes file(argv[1]);
        auto r = kelo::text::extract_compound_file_text(argv[1], file.bytes());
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
