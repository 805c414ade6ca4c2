// The body walker with equations and list numbering over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text_extract/ooxml/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kelo::text::ListNumberingContext context;
    context.numbering.nums["1"].abstract_num_id = "0";
    auto& levels = context.numbering.abstract_nums["0"];
    for (std::size_t k = 0; k < levels.size(); ++k) {
        levels[k].num_fmt = k % 2 ? "upperLetter" : "lowerRoman";
        levels[k].lvl_text = "%1.%2.%9";
        // Levels start at 0, 1 and 2, then level 3 at INT64_MAX, so a counter with no roman form
        // and one that cannot be raised are both reachable. The shared template makes each level
        // cite the ninth, even from the first.
        levels[k].start = k == 3 ? INT64_MAX : static_cast<std::int64_t>(k);
    }
    (void)kelo::text::walk_document_body(text, &context);
    return 0;
}
