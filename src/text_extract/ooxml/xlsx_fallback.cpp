/*
 * Reads a workbook straight from its XML parts, as the second attempt when the typed reader has
 * given an error. Shared strings are loaded first, because cells refer to them by index; then the
 * workbook part and its relationships give the sheet names and parts in order. Each sheet is
 * walked event by event: cells gather in a row buffer, and the end of a row writes them out as
 * tab-separated text under the builder's budget. Number formats are not consulted, so a date
 * appears as its stored number. The shared string reader here also serves the typed reader.
 */
#include <fmt/format.h>

#include "text_extract/ooxml/roads.h"
#include "text_extract/sheet/sheet_text.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

// Reads the leading letters as a number in base 26 with digits 1 to 26, then makes it zero-based:
// "AB12" gives 1 * 26 + 2 - 1 = 27. The row digits are not looked at.
std::optional<std::uint32_t> column_index_from_ref(const std::optional<std::string>& ref) {
    if (!ref) return std::nullopt;
    std::uint32_t value = 0;
    std::size_t letters = 0;
    for (char c : *ref) {
        std::uint32_t d;
        if (c >= 'A' && c <= 'Z') d = static_cast<std::uint32_t>(c - 'A' + 1);
        else if (c >= 'a' && c <= 'z') d = static_cast<std::uint32_t>(c - 'a' + 1);
        else break;
        // Three letters reach column 18277 at "ZZZ", so the value cannot overflow; a fourth makes
        // the reference unusable.
        if (++letters > 3) return std::nullopt;
        value = value * 26 + d;
    }
    if (letters == 0) return std::nullopt;
    return value - 1;
}

// Cells find their text by position in this table, so each si element has to add exactly one
// entry, even when it has no text.
Result<std::vector<std::string>> read_shared_strings(OfficePackage& package) {
    std::vector<std::string> table;
    PartRead part = read_office_part(package, "xl/sharedStrings.xml");
    if (part.failed()) return err(std::move(part.value));
    if (part.absent()) return table;
    std::string current;
    bool in_text = false;
    xml::XmlReader reader(part.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(malformed_xml_sentence(ev.error()));
        const auto kind = ev->kind;
        if (kind == xml::EventKind::Eof) break;
        const std::string_view n = ev->tag.local();
        switch (kind) {
            case xml::EventKind::Start:
                // Cleared for each si and not for each t: a rich text split into runs "ab" and
                // "cd" is joined to "abcd".
                if (n == "si") current.clear();
                else if (n == "t") in_text = true;
                else if (n == "rPh") {
                    // Phonetic hints carry t elements of their own, which would otherwise be mixed
                    // into the visible text.
                    if (auto st = reader.skip_element(); !st) return err(malformed_xml_sentence(st.error()));
                }
                break;
            case xml::EventKind::End:
                if (n == "t") in_text = false;
                else if (n == "si") table.push_back(std::move(current)), current.clear();
                break;
            case xml::EventKind::Empty:
                // A self-closing si has no end event, so its empty entry is added here; without
                // it, later indexes would point one string too far.
                if (n == "si") table.emplace_back();
                break;
            case xml::EventKind::Text:
                if (in_text) xml::append_xml_text(current, ev->text);
                break;
            case xml::EventKind::Ref:
                if (in_text) xml::append_xml_reference(current, ev->text);
                break;
            default: break;
        }
    }
    return table;
}

namespace {

// Tabs part the columns and line feeds the rows in the output, so those inside a cell become
// spaces. A carriage return with a line feed gives two.
std::string clean_cell(std::string s) {
    for (char& c : s) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

}  // namespace

Result<std::string> extract_xlsx_text_fallback(OfficePackage& package) {
    auto shared = read_shared_strings(package);
    if (!shared) return std::move(shared).take_error();
    const auto& strings = *shared;

    auto rels = read_part_relationships(package, "xl/workbook.xml");
    if (!rels) return std::move(rels).take_error();
    PartRead workbook = read_office_part(package, "xl/workbook.xml");
    if (workbook.failed()) return err(std::move(workbook.value));
    std::vector<std::pair<std::string, std::string>> sheets;
    {
        xml::XmlReader reader(workbook.text());
        for (;;) {
            auto ev = reader.next();
            if (!ev) return err(malformed_xml_sentence(ev.error()));
            if (ev->kind == xml::EventKind::Eof) break;
            if ((ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) || ev->tag.local() != "sheet")
                continue;
            // A missing name is let through as an empty one, but a sheet without a known
            // relationship id has no part to read and is dropped.
            auto name = xml::attribute_value(ev->tag, "name").value_or("");
            auto id = xml::prefixed_id_attribute(ev->tag);
            if (!id) continue;
            auto it = rels->find(*id);
            if (it != rels->end()) sheets.emplace_back(std::move(name), it->second);
        }
    }
    if (sheets.empty()) {
        std::size_t i = 0;
        for (auto& part : collect_numbered_parts(package, "xl/worksheets/sheet")) {
            // Named by position in the sorted list, not by file number: sheet2.xml and sheet5.xml
            // alone become Sheet1 and Sheet2.
            sheets.emplace_back(fmt::format("Sheet{}", ++i), std::move(part));
        }
    }

    // The text is normalised, which trims the closing line feeds off its end.
    WorkbookText document;
    document.closing_trimmed = true;
    for (const auto& [sheet_name, part_name] : sheets) {
        PartRead part = read_office_part(package, part_name);
        if (part.failed()) return err(std::move(part.value));
        if (part.absent()) continue;

        std::vector<std::string> row_cells;
        std::uint32_t next_column = 0;
        std::uint64_t pending = 0;
        std::uint32_t cell_column = 0;
        std::optional<std::string> cell_type;
        std::string value;
        bool in_value = false;
        // The rows are written into the builder's text, under its budgets.
        SheetTextBuilder sheet = start_sheet_text(document, sheet_name, false);
        // An alias into the builder: its size is the text written so far, and it must not be used
        // once the builder is moved away below.
        std::string& sheet_text = sheet.text;

        xml::XmlReader reader(part.text());
        // Once the budget is spent, the rest of the part is not even parsed.
        while (!sheet.truncated) {
            auto ev = reader.next();
            if (!ev) return err(malformed_xml_sentence(ev.error()));
            const auto kind = ev->kind;
            if (kind == xml::EventKind::Eof) break;
            const std::string_view n = ev->tag.local();
            if (kind == xml::EventKind::Start) {
                if (n == "row") {
                    row_cells.clear();
                    next_column = 0;
                    pending = 0;
                } else if (n == "c") {
                    // A cell without a usable reference takes the column after the previous cell.
                    cell_column = column_index_from_ref(xml::attribute_value(ev->tag, "r")).value_or(next_column);
                    cell_type = xml::attribute_value(ev->tag, "t");
                    value.clear();
                } else if (n == "v" || n == "t") {
                    // Formula text stands in f elements and is left out, because only v and t
                    // switch collecting on.
                    in_value = true;
                } else if (n == "rPh") {
                    if (auto st = reader.skip_element(); !st) return err(malformed_xml_sentence(st.error()));
                }
            } else if (kind == xml::EventKind::Empty) {
                // A self-closing cell has no text to store, but it still moves the column on for a
                // following cell without a reference.
                if (n == "c") {
                    cell_column = column_index_from_ref(xml::attribute_value(ev->tag, "r")).value_or(next_column);
                    next_column = cell_column + 1;
                }
            } else if (kind == xml::EventKind::Text) {
                if (in_value) xml::append_xml_text(value, ev->text);
            } else if (kind == xml::EventKind::Ref) {
                if (in_value) xml::append_xml_reference(value, ev->text);
            } else if (kind == xml::EventKind::End) {
                if (n == "v" || n == "t") {
                    in_value = false;
                } else if (n == "c") {
                    std::string text;
                    if (cell_type && *cell_type == "b") {
                        text = trim_unicode_space(value) == "1" ? "TRUE" : "FALSE";
                    } else if (cell_type && *cell_type == "s") {
                        auto index = parse_u64_plus(trim_unicode_space(value));
                        // An index that is not a number or lies past the table leaves the cell
                        // empty.
                        if (index && *index < strings.size()) text = strings[static_cast<std::size_t>(*index)];
                    } else {
                        text = value;
                    }
                    text = clean_cell(std::move(text));
                    // The tabs standing for skipped columns count too, so
                    // sparse far-apart cells cannot blow up the text.
                    const std::uint64_t gap = cell_column < SHEET_COLUMN_LIMIT && cell_column > row_cells.size()
                                                  ? cell_column - row_cells.size()
                                                  : 0;
                    // pending is what the row will take when written. After "ab" in column 0 it is
                    // 3; a cell "x" in column 3 adds a gap of 3 - 1 = 2, then 1 + 1, giving 7, the
                    // size of "ab", three tabs, "x" and a line feed.
                    pending += gap;
                    if (pending + text.size() + sheet_text.size() + 1 > sheet.budget) {
                        // Stops in the middle of the row, so the cells gathered for it are not
                        // written; complete rows before it stay.
                        sheet.truncated = true;
                        break;
                    }
                    // Cells from the column limit on are not stored, which bounds the row buffer;
                    // their text still counts towards pending.
                    if (cell_column < SHEET_COLUMN_LIMIT) {
                        // Resizes only to grow, so cells may come out of order, and a repeated
                        // column keeps its last text.
                        if (row_cells.size() <= cell_column) row_cells.resize(cell_column + 1);
                        row_cells[cell_column] = text;
                    }
                    pending += text.size() + 1;
                    next_column = cell_column + 1;
                } else if (n == "row") {
                    while (!row_cells.empty() && trim_unicode_space(row_cells.back()).empty()) row_cells.pop_back();
                    // Blank cells at the end were just removed, so a row of blanks writes no line.
                    // Blanks before the last filled cell stay as empty fields and keep the columns
                    // aligned.
                    if (!row_cells.empty()) {
                        for (std::size_t i = 0; i < row_cells.size(); ++i) {
                            if (i) sheet_text.push_back('\t');
                            sheet_text += row_cells[i];
                        }
                        sheet_text.push_back('\n');
                        end_sheet_row(sheet);
                    }
                    row_cells.clear();
                }
            }
        }
        // Hidden sheets carry no mark here.
        if (!write_sheet_section(document, sheet_name, false, std::move(sheet))) break;
    }
    return std::move(document.text);
}

}  // namespace kelo::text
