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
    // Bytes the sheet's text (its rows with their line feeds) may take while
    // the workbook's text stays whole within EXTRACTED_TEXT_LIMIT.
    std::uint64_t budget = 0;
    // Bytes of whole rows that still leave room for the cut sheet's closing
    // line feeds and TRUNCATION_NOTE, and the length of the text at the last
    // row end within them: where the sheet is cut when the workbook does not
    // fit.
    std::uint64_t note_budget = 0;
    std::uint64_t cut_rows = 0;
    bool truncated = false;

    // A sheet whose budget leaves room for the note already.
    explicit SheetTextBuilder(std::uint64_t budget_bytes) : budget(budget_bytes), note_budget(budget_bytes) {}
    SheetTextBuilder(std::uint64_t budget_bytes, std::uint64_t note_budget_bytes)
        : budget(budget_bytes), note_budget(note_budget_bytes) {}
};

// The text of a workbook, written sheet by sheet. A workbook whose text fits
// EXTRACTED_TEXT_LIMIT is written whole; one that does not ends after the
// last whole row that leaves room for TRUNCATION_NOTE, with the note. Whether
// the text fits may show only at a later sheet, so each sheet is written as
// long as the text fits without the note, and the place the text is cut back
// to when a later sheet does not fit is kept.
struct WorkbookText {
    std::string text;
    // The caller trims the closing line feeds off the end of the text (the
    // .xlsx text is normalised), so the last section's need no room.
    bool closing_trimmed = false;
    // The length the text is cut back to, and whether the cut section is
    // closed with its line feeds again before the note.
    std::size_t cut = 0;
    bool cut_closes = false;
};

std::string format_cell_value(const CellValue& value);
std::string format_float(double v);
std::string_view cell_error_text(CellErrorKind kind);

// The builder of the workbook's next sheet, with the budgets the text
// written so far leaves it.
SheetTextBuilder start_sheet_text(const WorkbookText& workbook, std::string_view name, bool hidden);

bool push_sheet_cell(SheetTextBuilder& builder, std::uint32_t row, std::uint32_t column, std::string text);
void flush_sheet_row(SheetTextBuilder& builder);
// For a reader that writes the rows into `builder.text` itself: the text
// ends with a whole row.
void end_sheet_row(SheetTextBuilder& builder);
// Appends the sheet's section; false when the budget cut the workbook short,
// and the text then ends with TRUNCATION_NOTE.
bool write_sheet_section(WorkbookText& workbook, std::string_view name, bool hidden, SheetTextBuilder builder);

// Unicode White_Space trimming used for sections.
std::string_view trim_unicode_space(std::string_view s);
std::string_view trim_unicode_space_end(std::string_view s);
bool is_unicode_white_space(char32_t c);

}  // namespace kelo::text
