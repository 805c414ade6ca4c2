// Reads one file, converts it and writes the text to standard output, the way
// the peer tools of the comparison do:
//   bench_text_extract rtf <file>              like unrtf --text <file>
//   bench_text_extract decode <encoding> <file> like iconv -f <encoding> -t UTF-8 <file>
// Prints the conversion time alone to standard error.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "text_extract/encoding/encoding.h"
#include "text_extract/text_extract.h"

using namespace kelo::text;

namespace {

// The input, mapped into memory as iconv maps its input files.
std::string_view map_file(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return {};
    struct stat st {};
    ::fstat(fd, &st);
    if (st.st_size == 0) {
        ::close(fd);
        return {};
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return {};
    return {static_cast<const char*>(p), static_cast<std::size_t>(st.st_size)};
}

bool encoding_by_name(std::string_view name, encoding::Encoding* out) {
    for (int i = 0; i <= static_cast<int>(encoding::Encoding::Replacement); ++i) {
        const auto e = static_cast<encoding::Encoding>(i);
        if (encoding::encoding_name(e) == name) {
            *out = e;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s rtf <file> | decode <encoding> <file>\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    std::string text;
    std::chrono::steady_clock::time_point start, end;
    if (mode == "rtf") {
        const std::string_view bytes = map_file(argv[2]);
        start = std::chrono::steady_clock::now();
        text = extract_rtf_text(bytes);
        end = std::chrono::steady_clock::now();
    } else if (mode == "decode" && argc >= 4) {
        encoding::Encoding e;
        if (!encoding_by_name(argv[2], &e)) {
            std::fprintf(stderr, "unknown encoding %s\n", argv[2]);
            return 2;
        }
        const std::string_view bytes = map_file(argv[3]);
        start = std::chrono::steady_clock::now();
        text = encoding::decode_to_utf8(e, bytes).text;
        end = std::chrono::steady_clock::now();
    } else {
        return 2;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fprintf(stderr, "conversion: %.3f s\n", std::chrono::duration<double>(end - start).count());
    return 0;
}
