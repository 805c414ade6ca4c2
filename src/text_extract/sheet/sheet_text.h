// Sheet text writer shared by the spreadsheet readers (.xlsx and .xls): cell
// values to text, cells to tab-separated lines, sheets to headed sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text_extract/text_extract.h"

namespace kelo::text {

inline constexpr std::size_t EXTRACTED_TEXT_LIMIT = MAX_EXTRACTED_TEXT_BYTES;
inline constexpr std::uint32_t SHEET_COLUMN_LIMIT = 16384;

enum class CellErrorKind { DivisionByZero, NotAvailable, Name, Null, Num, Ref, Value, GettingData };

struct CellEmpty {};
struct CellText { std::string text; };
struct CellSharedText { std::string_view text; };
struct CellDateTime {
    double serial = 0;
    bool is_duration = false;
    bool is_1904 = false;
};
struct CellIsoDateTime { std::string text; };
struct CellIsoDuration { std::string text; };

// One cell as a spreadsheet reader delivers it.
using CellValue = std::variant<CellEmpty, std::int64_t, double, CellText, CellSharedText, bool, CellDateTime,
                               CellIsoDateTime, CellIsoDuration, CellErrorKind>;

struct SheetTextBuilder {
    std::string text;
    std::vector<std::string> row_cells;
    std::optional<std::uint32_t> current_row;
    // Bytes the row's line will take: every placed cell plus its separator,
    // and the tabs standing for skipped columns.
    std::uint64_t pending_bytes = 0;
    std::uint64_t budget = 0;
    bool truncated = false;

    explicit SheetTextBuilder(std::uint64_t budget_bytes) : budget(budget_bytes) {}
};

std::string format_cell_value(const CellValue& value);
std::string format_float(double v);
std::string_view cell_error_text(CellErrorKind kind);

bool push_sheet_cell(SheetTextBuilder& builder, std::uint32_t row, std::uint32_t column, std::string text);
void flush_sheet_row(SheetTextBuilder& builder);
bool write_sheet_section(std::string& document, std::string_view name, bool hidden, SheetTextBuilder builder);

// The budget of a sheet's text for a document of `document_bytes` so far:
// what EXTRACTED_TEXT_LIMIT leaves once the sheet's header, its closing line
// feeds and TRUNCATION_NOTE have room. With every sheet leaving room for the
// note, a workbook cut short ends with its one note whole, within the limit.
std::uint64_t sheet_text_budget(std::size_t document_bytes, std::string_view name, bool hidden);

// Unicode White_Space trimming used for sections.
std::string_view trim_unicode_space(std::string_view s);
std::string_view trim_unicode_space_end(std::string_view s);
bool is_unicode_white_space(char32_t c);

}  // namespace kelo::text
