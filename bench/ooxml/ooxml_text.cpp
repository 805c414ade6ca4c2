// Prints the extracted text of each Office Open XML file named on the command line.
#include <cstdio>
#include <string>

#include "text_extract/text_extract.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (!f) return 1;
        std::string bytes;
        char buf[1 << 16];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
        auto result = kelo::text::extract_ooxml_text(bytes);
        if (!result) {
            std::printf("(no Office document)\n");
            continue;
        }
        std::fwrite(result->value.data(), 1, result->value.size(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
