// libFuzzer target: the BIFF8 reader and the Excel road over a Workbook stream.
#include <cstdint>
#include <string_view>

#include "text_extract/legacy_doc/legacy_office.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = kelo::text::extract_xls_workbook_text(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)r;
    return 0;
}
