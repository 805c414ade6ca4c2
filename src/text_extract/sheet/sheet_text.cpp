#include "text_extract/sheet/sheet_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "support/utf8.h"

namespace kelo::text {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::int64_t saturate_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

std::string format_duration(double serial) {
    std::int64_t s = saturate_i64(std::round(serial * 86400.0));
    std::int64_t h = s / 3600;
    std::int64_t m = (s % 3600) / 60;
    std::int64_t c = s % 60;
    return fmt::format("{}:{:02}:{:02}", h, m, c);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

constexpr std::int64_t kDays1899_12_30 = -25569;  // relative to 1970-01-01
constexpr std::int64_t kDays1904_01_01 = -24107;
constexpr std::int64_t kDays1900_03_01 = -25508;

// Writes v (below 100) as two digits.
void put_two_digits(char* out, unsigned v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

std::string format_date_time(double serial, bool is_1904) {
    if (!std::isfinite(serial)) serial = 0;
    const double f = (serial - std::trunc(serial)) * 86400.0;
    std::uint64_t whole = f > 0 ? static_cast<std::uint64_t>(std::trunc(f)) : 0;
    const double frac = f - std::trunc(f);
    if (f > 0 && std::round(frac * 1000.0) == 1000.0) ++whole;
    const std::uint64_t hour = whole / 3600, minute = (whole % 3600) / 60, second = whole % 60;
    std::string time;
    if (hour < 100) {
        time.resize(8);
        put_two_digits(time.data(), static_cast<unsigned>(hour));
        time[2] = ':';
        put_two_digits(time.data() + 3, static_cast<unsigned>(minute));
        time[5] = ':';
        put_two_digits(time.data() + 6, static_cast<unsigned>(second));
    } else {
        time = fmt::format("{:02}:{:02}:{:02}", hour, minute, second);
    }
    if (serial < 1) return time;

    // Keep the day count inside a range the calendar arithmetic handles.
    const double fd = std::floor(serial);
    const std::int64_t days = fd > 1e12 ? static_cast<std::int64_t>(1e12) : static_cast<std::int64_t>(fd);
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    if (is_1904) {
        civil_from_days(kDays1904_01_01 + days, y, m, d);
    } else if (days <= 59) {
        civil_from_days(kDays1899_12_30 + days + 1, y, m, d);
    } else if (days == 60) {
        y = 1900, m = 2, d = 29;
    } else if (days <= 366) {
        civil_from_days(kDays1900_03_01 + (days - 61), y, m, d);
    } else {
        civil_from_days(kDays1899_12_30 + days, y, m, d);
    }
    std::string date;
    if (y >= 0 && y <= 9999) {
        date.resize(10);
        put_two_digits(date.data(), static_cast<unsigned>(y / 100));
        put_two_digits(date.data() + 2, static_cast<unsigned>(y % 100));
        date[4] = '-';
        put_two_digits(date.data() + 5, m);
        date[7] = '-';
        put_two_digits(date.data() + 8, d);
    } else {
        date = fmt::format("{:04}-{:02}-{:02}", y, m, d);
    }
    if (hour == 0 && minute == 0 && second == 0) return date;
    date.push_back(' ');
    date += time;
    return date;
}

std::string replace_line_breaks(std::string s) {
    for (char& c : s) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

}  // namespace

std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const bool negative = std::signbit(v);
    if (v == 0) return negative ? "-0" : "0";
    const double magnitude = std::fabs(v);
    if (magnitude >= 0.000001 && magnitude < 1e16) {
        // Common case: the shortest form without an exponent is the plain form.
        char quick[64];
        auto r = std::to_chars(quick, quick + sizeof quick, v);
        std::string_view q(quick, static_cast<std::size_t>(r.ptr - quick));
        if (r.ec == std::errc() && q.find('e') == std::string_view::npos) return std::string(q);
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]XX.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    {
        std::string_view e = sci.substr(epos + 1);
        bool eneg = false;
        if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
            eneg = e[0] == '-';
            e.remove_prefix(1);
        }
        std::from_chars(e.data(), e.data() + e.size(), exp10);
        if (eneg) exp10 = -exp10;
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    if (negative) out.push_back('-');
    const double mag = std::fabs(v);
    if (mag >= 0.000001 && mag < 1e16) {
        if (exp10 >= 0) {
            const auto int_len = static_cast<std::size_t>(exp10) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
            } else {
                out += digits.substr(0, int_len);
                out.push_back('.');
                out += digits.substr(int_len);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out += fmt::format("e{}", exp10);
    return out;
}

std::string_view cell_error_text(CellErrorKind kind) {
    switch (kind) {
        case CellErrorKind::DivisionByZero: return "#DIV/0!";
        case CellErrorKind::NotAvailable: return "#N/A";
        case CellErrorKind::Name: return "#NAME?";
        case CellErrorKind::Null: return "#NULL!";
        case CellErrorKind::Num: return "#NUM!";
        case CellErrorKind::Ref: return "#REF!";
        case CellErrorKind::Value: return "#VALUE!";
        case CellErrorKind::GettingData: return "#DATA!";
    }
    return "#VALUE!";
}

std::string format_cell_value(const CellValue& value) {
    std::string text = std::visit(
        Overload{
            [](const CellEmpty&) { return std::string(); },
            [](std::int64_t i) { return fmt::format("{}", i); },
            [](double d) { return format_float(d); },
            [](const CellText& t) { return t.text; },
            [](const CellSharedText& t) { return std::string(t.text); },
            [](bool b) { return std::string(b ? "TRUE" : "FALSE"); },
            [](const CellDateTime& dt) {
                return dt.is_duration ? format_duration(dt.serial) : format_date_time(dt.serial, dt.is_1904);
            },
            [](const CellIsoDateTime& t) { return t.text; },
            [](const CellIsoDuration& t) { return t.text; },
            [](CellErrorKind k) { return std::string(cell_error_text(k)); },
        },
        value);
    return replace_line_breaks(std::move(text));
}

bool push_sheet_cell(SheetTextBuilder& builder, std::uint32_t row, std::uint32_t column, std::string text) {
    if (!builder.current_row || *builder.current_row != row) {
        flush_sheet_row(builder);
        builder.current_row = row;
    }
    if (text.empty() || column >= SHEET_COLUMN_LIMIT) return true;
    // The cell itself plus its tab or line feed, and one tab for every
    // column skipped between the row's last entry and this cell.
    std::uint64_t cost = text.size() + 1;
    if (column > builder.row_cells.size()) cost += column - builder.row_cells.size();
    builder.pending_bytes += cost;
    if (builder.pending_bytes + builder.text.size() > builder.budget) {
        builder.truncated = true;
        return false;
    }
    if (builder.row_cells.size() <= column) builder.row_cells.resize(static_cast<std::size_t>(column) + 1);
    builder.row_cells[column] = std::move(text);
    return true;
}

void flush_sheet_row(SheetTextBuilder& builder) {
    if (!builder.row_cells.empty()) {
        for (std::size_t i = 0; i < builder.row_cells.size(); ++i) {
            if (i) builder.text.push_back('\t');
            builder.text += builder.row_cells[i];
        }
        builder.text.push_back('\n');
        builder.row_cells.clear();
        end_sheet_row(builder);
    }
    builder.pending_bytes = 0;
}

void end_sheet_row(SheetTextBuilder& builder) {
    if (builder.text.size() <= builder.note_budget) builder.cut_rows = builder.text.size();
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {
// Byte length of the white space at the end of s.
std::size_t trailing_space_len(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t len = 0;
        char32_t c = utf8::decode_one(s.substr(start, end - start), &len);
        if (len != end - start || !is_unicode_white_space(c)) break;
        end = start;
    }
    return s.size() - end;
}
}  // namespace

std::string_view trim_unicode_space_end(std::string_view s) { return s.substr(0, s.size() - trailing_space_len(s)); }

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t len = 0;
        char32_t c = utf8::decode_one(s.substr(pos), &len);
        if (!is_unicode_white_space(c)) break;
        pos += len;
    }
    return trim_unicode_space_end(s.substr(pos));
}

namespace {

constexpr std::string_view kHeadStart = "--- Sheet: ", kHidden = " (hidden)", kHeadEnd = " ---\n";

std::uint64_t header_size(std::string_view name, bool hidden) {
    return kHeadStart.size() + name.size() + (hidden ? kHidden.size() : 0) + kHeadEnd.size();
}

void append_header(std::string& out, std::string_view name, bool hidden) {
    out += kHeadStart;
    out += name;
    if (hidden) out += kHidden;
    out += kHeadEnd;
}

// What the rows at the start of `text` give in a section: the text without
// its trailing white space.
std::string_view section_rows(std::string_view text, std::uint64_t rows) {
    return trim_unicode_space_end(text.substr(0, static_cast<std::size_t>(rows)));
}

}  // namespace

SheetTextBuilder start_sheet_text(const WorkbookText& workbook, std::string_view name, bool hidden) {
    // A section is its header, its rows with their line feeds, and one more
    // line feed: the closing pair takes the place of the last row's own.
    const std::uint64_t used = std::uint64_t{workbook.text.size()} + header_size(name, hidden) + 1;
    // Trimmed off the end of the text, the closing pair needs no room.
    const std::uint64_t whole = EXTRACTED_TEXT_LIMIT + (workbook.closing_trimmed ? 2 : 0);
    const std::uint64_t cut = EXTRACTED_TEXT_LIMIT - TRUNCATION_NOTE.size();
    return SheetTextBuilder(used >= whole ? 0 : whole - used, used >= cut ? 0 : cut - used);
}

bool write_sheet_section(WorkbookText& workbook, std::string_view name, bool hidden, SheetTextBuilder builder) {
    std::string& document = workbook.text;
    const std::size_t before = document.size();
    if (builder.truncated) {
        // The sheet's rows that leave room for the note; without any, the
        // text so far when the note fits after it, else the text cut back.
        const std::string_view kept = section_rows(builder.text, builder.cut_rows);
        if (!kept.empty()) {
            append_header(document, name, hidden);
            document += kept;
            document += "\n\n";
        } else if (before + TRUNCATION_NOTE.size() > EXTRACTED_TEXT_LIMIT) {
            document.resize(workbook.cut);
            if (workbook.cut_closes) document += "\n\n";
        }
        document += TRUNCATION_NOTE;
        return false;
    }
    flush_sheet_row(builder);
    const std::size_t rows = section_rows(builder.text, builder.text.size()).size();
    const std::size_t kept = section_rows(builder.text, builder.cut_rows).size();
    if (rows != 0) {
        if (document.empty()) {
            // The first section is built within the sheet's own text.
            std::string text = std::move(builder.text);
            text.resize(rows);
            std::string head;
            append_header(head, name, hidden);
            text.insert(0, head);
            text += "\n\n";
            document = std::move(text);
        } else {
            append_header(document, name, hidden);
            document.append(builder.text, 0, rows);
            document += "\n\n";
        }
    }
    // Where a later sheet that does not fit cuts the text back to.
    if (document.size() + TRUNCATION_NOTE.size() <= EXTRACTED_TEXT_LIMIT) {
        workbook.cut = document.size();
        workbook.cut_closes = false;
    } else if (kept != 0) {
        workbook.cut = before + header_size(name, hidden) + kept;
        workbook.cut_closes = true;
    } else if (before + TRUNCATION_NOTE.size() <= EXTRACTED_TEXT_LIMIT) {
        workbook.cut = before;
        workbook.cut_closes = false;
    }
    return true;
}

}  // namespace kelo::text
