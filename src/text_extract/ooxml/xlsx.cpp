#include "support/log.h"
#include "text_extract/ooxml/roads.h"
#include "text_extract/ooxml/xlsx_reader.h"
#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {

namespace {
// The workbook through the typed reader; an error sends the caller to the fallback.
Result<std::string> read_with_typed_reader(std::string_view bytes) {
    auto workbook = XlsxWorkbook::open(bytes);
    if (!workbook) return std::move(workbook).take_error();
    const std::vector<XlsxSheetInfo> sheets = workbook->sheets();
    // The text is normalised, which trims the closing line feeds off its end.
    WorkbookText output;
    output.closing_trimmed = true;
    for (const auto& sheet : sheets) {
        if (sheet.kind != XlsxSheetInfo::Kind::Worksheet) continue;
        SheetTextBuilder builder = start_sheet_text(output, sheet.name, sheet.visibility != 0);
        // Address space for the whole budget: pages are touched only as rows arrive.
        builder.text.reserve(builder.budget + 1);
        auto status = workbook->read_cells(sheet.name, [&](std::uint32_t row, std::uint32_t column,
                                                           const CellValue& value) {
            return push_sheet_cell(builder, row, column, format_cell_value(value));
        });
        if (!status) return std::move(status).take_error();
        if (!write_sheet_section(output, sheet.name, sheet.visibility != 0, std::move(builder))) break;
    }
    return std::move(output.text);
}
}  // namespace

Result<std::string> extract_xlsx_text(OfficePackage& package, std::string_view bytes) {
    auto text = read_with_typed_reader(bytes);
    if (text) return text;
    KLOG(Warn, "text_extract::ooxml", "[text-extract] spreadsheet reader failed, using the fallback reader: {}",
         text.error());
    return extract_xlsx_text_fallback(package);
}

}  // namespace kelo::text
