// Reader of Excel 97-2003 (BIFF8) workbooks over the "Workbook" stream of a
// compound file: the sheet list with kind and visibility, the shared string
// table, the date system and number formats, and each sheet's cells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/sheet/sheet_text.h"

namespace kelo::text {

enum class XlsSheetKind { Worksheet, DialogSheet, MacroSheet, ChartSheet, VbaModule };
enum class XlsVisibility { Visible, Hidden, VeryHidden };

struct XlsSheetInfo {
    std::string name;
    XlsSheetKind kind = XlsSheetKind::Worksheet;
    XlsVisibility visibility = XlsVisibility::Visible;
    std::uint32_t stream_offset = 0;  // of the sheet's BOF record
};

enum class XlsCellKind : std::uint8_t { Integer, Number, Bool, Error, DateTime, SharedText, Other };

// One cell, held small: a number, flag or index in place; texts and other
// values in the range's `other_values` (xls_cell_value gives the value).
struct XlsCell {
    std::uint32_t column = 0;
    std::uint16_t row = 0;
    XlsCellKind kind = XlsCellKind::Other;
    std::uint8_t flags = 0;  // DateTime: 1 duration, 2 the 1904 date system
    union {
        double number;
        std::int64_t integer;
        std::uint64_t index;  // Bool, Error (its CellErrorKind), SharedText, Other
    };
    XlsCell() : index(0) {}
};

// A sheet's cells in row-major order (one per position, the last record for
// a position wins). The used range is the bounding box of these cells; an
// empty sheet has no range.
struct XlsSheetRange {
    std::uint32_t first_row = 0, first_column = 0, last_row = 0, last_column = 0;
    bool empty = true;
    std::vector<XlsCell> cells;
    std::vector<CellValue> other_values;
    std::uint64_t rows() const { return empty ? 0 : std::uint64_t{last_row} - first_row + 1; }
    std::uint64_t columns() const { return empty ? 0 : std::uint64_t{last_column} - first_column + 1; }
};

struct XlsWorkbook {
    std::string_view stream;  // the "Workbook" stream, borrowed from the caller
    std::vector<XlsSheetInfo> sheets;
    std::vector<std::string> shared_strings;
    std::vector<std::uint16_t> xf_formats;  // format index of each XF record
    std::vector<std::pair<std::uint16_t, std::string>> formats;  // FORMAT records
    bool is_1904 = false;
};

// Reads the globals of the workbook stream, which must outlive the result;
// failures are descriptions.
Result<XlsWorkbook> open_xls_workbook(std::string_view stream);

// The used range of the first sheet with that name.
Result<XlsSheetRange> read_xls_sheet_range(const XlsWorkbook& book, std::string_view sheet_name);

// The value of one of the range's cells.
CellValue xls_cell_value(const XlsWorkbook& book, const XlsSheetRange& range, const XlsCell& cell);

// Whether a number format code shows dates or times; `duration` is set for
// elapsed-time formats ([h], [m], [s]).
bool is_date_format_code(std::string_view code, bool* duration);

}  // namespace kelo::text
