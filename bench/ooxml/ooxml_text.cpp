// Prints the extracted text of each Office Open XML file named on the command line.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "text_extract/text_extract.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
