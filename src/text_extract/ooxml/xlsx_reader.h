// A typed reader of .xlsx workbooks: the sheet list with kinds and
// visibility, and each sheet's cells as typed values (dates and durations
// recognised by their number formats, the 1904 date system honoured).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/ooxml/package.h"
#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {

struct XlsxSheetInfo {
    enum class Kind { Worksheet, ChartSheet, DialogSheet, MacroSheet, Other };
    std::string name;
    Kind kind = Kind::Worksheet;
    int visibility = 0;  // 0 visible, 1 hidden, 2 very hidden
    std::string part;
};

enum class NumberFormatKind : std::uint8_t { Plain, Date, Duration };
// How a number with this format is shown: the built-in format ids, or the
// custom format code when there is one.
NumberFormatKind classify_number_format(std::uint32_t id, const std::string* code);

class XlsxWorkbook {
public:
    // Opens the archive itself; its reads spend a budget of their own,
    // with the same limits as a package.
    static Result<XlsxWorkbook> open(std::string_view bytes);

    const std::vector<XlsxSheetInfo>& sheets() const { return sheets_; }
    bool is_1904() const { return date1904_; }

    // Calls `cell` for every cell with a value, in the order the sheet part
    // lists them; `cell` returns false to stop early.
    using CellSink = std::function<bool(std::uint32_t row, std::uint32_t column, const CellValue& value)>;
    Status read_cells(std::string_view sheet_name, const CellSink& cell);

private:
    OfficePackage package_;
    std::vector<XlsxSheetInfo> sheets_;
    std::vector<std::string> shared_;
    std::vector<NumberFormatKind> xf_kinds_;
    bool date1904_ = false;
};

}  // namespace kelo::text
