// Workbooks whose text is around the extracted text limit, for the tests of
// each workbook reader: the sheets, the text a reader gives when it reads
// them whole, and the text it gives when they do not fit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "text_extract/text_extract.h"

namespace kelo::test {

struct LimitSheet {
    std::string name;
    std::vector<std::vector<std::string>> rows;  // cell texts from the sheet's first cell on
};

// How a reader lays the sheets out.
struct LimitLayout {
    bool columns_from_a;    // columns are counted from A, not from the sheet's first cell
    bool closing_trimmed;   // the text's closing line feeds are trimmed off its end
    std::size_t max_cell;   // the longest cell text the format holds
    std::string row_lead;   // set by limit_cases: tabs for the columns left of the first cell
};

struct LimitCase {
    std::string what;
    LimitLayout layout;
    std::vector<LimitSheet> sheets;
    std::uint16_t first_row, first_column;  // of each sheet's cells, from 0
    bool fits;
};

inline std::string limit_row(const LimitLayout& layout, const std::vector<std::string>& cells) {
    std::string line = layout.row_lead;
    for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? "\t" : "") + cells[i];
    return line + "\n";
}

// The sections of the first `sheets` sheets, the rows of the last of them
// cut to `last_rows`.
inline std::string limit_sections(const LimitLayout& layout, const std::vector<LimitSheet>& sheets,
                                  std::size_t count = SIZE_MAX, std::size_t last_rows = SIZE_MAX) {
    std::string out;
    count = std::min(count, sheets.size());
    for (std::size_t s = 0; s < count; ++s) {
        const auto& rows = sheets[s].rows;
        const std::size_t n = s + 1 == count ? std::min(last_rows, rows.size()) : rows.size();
        if (n == 0) continue;
        out += "--- Sheet: " + sheets[s].name + " ---\n";
        for (std::size_t r = 0; r < n; ++r) out += limit_row(layout, rows[r]);
        out += "\n";
    }
    return out;
}

inline std::string limit_whole_text(const LimitLayout& layout, const std::vector<LimitSheet>& sheets) {
    std::string out = limit_sections(layout, sheets);
    if (layout.closing_trimmed && out.size() >= 2) out.resize(out.size() - 2);
    return out;
}

// The text of sheets that do not fit: the most rows, in order, that leave
// room for the note after their sections, then the note.
inline std::string limit_cut_text(const LimitLayout& layout, const std::vector<LimitSheet>& sheets) {
    const std::size_t room = text::MAX_EXTRACTED_TEXT_BYTES - text::TRUNCATION_NOTE.size();
    std::size_t done = 0;  // the sections of the sheets before
    std::size_t best_sheet = 0, best_rows = 0;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        std::size_t size = done + ("--- Sheet: " + sheets[s].name + " ---\n").size() + 1;
        for (std::size_t r = 0; r < sheets[s].rows.size(); ++r) {
            size += limit_row(layout, sheets[s].rows[r]).size();
            if (size <= room) best_sheet = s + 1, best_rows = r + 1;
        }
        if (!sheets[s].rows.empty()) done = size;
    }
    const std::string kept = limit_sections(layout, sheets, best_sheet, best_rows);
    if (layout.closing_trimmed && kept.empty()) return std::string(text::TRUNCATION_NOTE.substr(1));
    return kept + std::string(text::TRUNCATION_NOTE);
}

// Makes the last row of the sheet `s` (of one or more cells) as long as the
// whole text becomes `target` bytes, its cells at most layout.max_cell long.
inline void fill_to(const LimitLayout& layout, std::vector<LimitSheet>& sheets, std::size_t s, std::size_t target) {
    auto& row = sheets[s].rows.back();
    row.assign(1, "y");
    std::size_t size = limit_whole_text(layout, sheets).size();
    ASSERT_LE(size, target);
    std::size_t more = target - size;
    while (more > 0) {
        std::string& cell = row.back();
        if (cell.size() < layout.max_cell) {
            const std::size_t add = std::min(more, layout.max_cell - cell.size());
            cell.append(add, 'y');
            more -= add;
            continue;
        }
        // A new cell costs its tab and its first byte.
        if (more == 1) {
            cell.pop_back();
            ++more;
        }
        row.push_back("y");
        more -= 2;
    }
    ASSERT_EQ(limit_whole_text(layout, sheets).size(), target);
}

// Workbooks around the limit, without and with an offset (an earlier sheet
// before the one that reaches the limit, and the cells from C3 on): below it
// by a byte, at it, over it by a row; a later sheet that takes the text over
// it, or adds nothing; a sheet of one cell at it and over it by a byte.
inline std::vector<LimitCase> limit_cases(LimitLayout layout) {
    constexpr std::size_t kLimit = text::MAX_EXTRACTED_TEXT_BYTES;
    std::vector<LimitCase> out;
    for (const bool offset : {false, true}) {
        const std::string where = offset ? ", with an offset" : "";
        layout.row_lead = offset && layout.columns_from_a ? "\t\t" : "";
        // Rows of some 200 bytes (a binary workbook holds 65,536 rows), a few
        // kilobytes short of the limit.
        std::vector<std::vector<std::string>> many;
        for (std::size_t i = 0, size = 0; size < kLimit - 5000; ++i) {
            const std::string n = std::to_string(100000 + i);
            many.push_back({"row " + n, std::string(180, static_cast<char>('a' + i % 26)), n});
            size += limit_row(layout, many.back()).size();
        }
        const std::uint16_t first = offset ? 2 : 0;
        std::vector<LimitSheet> sheets;
        if (offset) sheets.push_back({"First", {{"a", "b"}, {"c"}}});
        const std::size_t big = sheets.size();
        auto filled = [&](std::vector<std::vector<std::string>> rows, std::size_t target) {
            std::vector<LimitSheet> all = sheets;
            all.push_back({"Big", std::move(rows)});
            fill_to(layout, all, big, target);
            return all;
        };
        out.push_back({"a byte below the limit" + where, layout, filled(many, kLimit - 1), first, first, true});
        out.push_back({"at the limit" + where, layout, filled(many, kLimit), first, first, true});
        auto over = filled(many, kLimit);
        over[big].rows.push_back(many[0]);
        out.push_back({"a row over the limit" + where, layout, over, first, first, false});
        auto tipped = filled(many, kLimit);
        tipped.push_back({"Last", {{"z"}}});
        out.push_back({"a later sheet over the limit" + where, layout, tipped, first, first, false});
        auto empty = filled(many, kLimit);
        empty.push_back({"Empty", {}});
        out.push_back({"an empty later sheet at the limit" + where, layout, empty, first, first, true});
        out.push_back({"one cell at the limit" + where, layout, filled({{""}}, kLimit), first, first, true});
        out.push_back({"one cell a byte over the limit" + where, layout, filled({{""}}, kLimit + 1), first, first, false});
    }
    return out;
}

// Checks a reader's text for the case.
inline void expect_limit_text(const LimitCase& c, const std::string& text) {
    const LimitLayout& layout = c.layout;
    const std::string want = c.fits ? limit_whole_text(layout, c.sheets) : limit_cut_text(layout, c.sheets);
    EXPECT_LE(text.size(), text::MAX_EXTRACTED_TEXT_BYTES) << c.what;
    EXPECT_EQ(text.size(), want.size()) << c.what;
    EXPECT_TRUE(text == want) << c.what << ": the texts differ at byte "
                              << std::mismatch(text.begin(), text.end(), want.begin(), want.end()).first - text.begin();
    const std::size_t note = text.find("[... text truncated");
    EXPECT_EQ(note == std::string::npos, c.fits) << c.what;
}

}  // namespace kelo::test
