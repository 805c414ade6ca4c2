// The ZIP reader and the package services over arbitrary bytes: every entry
// is read under the package budget.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text_extract/ooxml/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto package = kelo::text::open_office_package(bytes);
    if (!package) return 0;
    for (const auto& [key, name] : package->part_names) {
        kelo::text::PartRead part = kelo::text::read_office_part(*package, key);
        (void)part;
    }
    (void)kelo::text::collect_numbered_parts(*package, "word/header");
    return 0;
}
