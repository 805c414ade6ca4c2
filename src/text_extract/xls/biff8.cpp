#include "text_extract/xls/biff8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "text_extract/cfb/utf16.h"

namespace kelo::text {
namespace {

constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kDateMode = 0x0022;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kWsBool = 0x0081;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kString = 0x0207;

struct Record {
    std::uint16_t type = 0;
    std::string_view data;
    std::size_t next = 0;  // offset of the following record
};

// The record at `pos`, or none when its header or body passes the end.
std::optional<Record> record_at(std::string_view s, std::size_t pos) {
    if (pos > s.size() || s.size() - pos < 4) return std::nullopt;
    Record r;
    r.type = le16(s, pos);
    std::size_t len = le16(s, pos + 2);
    if (s.size() - pos - 4 < len) return std::nullopt;
    r.data = s.substr(pos + 4, len);
    r.next = pos + 4 + len;
    return r;
}

// A record body followed by its CONTINUE records, with the offsets at which
// each continuation begins (character arrays restart there with a flags byte).
struct Continued {
    std::string data;
    std::vector<std::size_t> bounds;

    std::size_t next_bound(std::size_t pos) const {
        auto it = std::upper_bound(bounds.begin(), bounds.end(), pos);
        return it == bounds.end() ? data.size() : *it;
    }
    bool is_bound(std::size_t pos) const { return std::binary_search(bounds.begin(), bounds.end(), pos); }
};

Continued gather_continued(std::string_view s, const Record& first, std::size_t* next) {
    Continued c;
    // The bodies present, measured first, so that the copy is made once.
    std::size_t total = first.data.size();
    for (std::size_t at = first.next; auto r = record_at(s, at);) {
        if (r->type != kContinue) break;
        total += r->data.size();
        at = r->next;
    }
    c.data.reserve(total);
    c.data.assign(first.data);
    std::size_t pos = first.next;
    while (auto r = record_at(s, pos)) {
        if (r->type != kContinue) break;
        c.bounds.push_back(c.data.size());
        c.data.append(r->data);
        pos = r->next;
    }
    *next = pos;
    return c;
}

// Reads cch characters from `pos`; a continuation boundary inside the
// characters starts with a new flags byte. Returns false when data ends.
bool read_chars(const Continued& c, std::size_t& pos, std::size_t cch, bool high, std::u16string& out) {
    std::size_t left = cch;
    while (left > 0) {
        if (pos >= c.data.size()) return false;
        if (c.is_bound(pos) && left < cch) {
            high = (byte_at(c.data, pos) & 1) != 0;
            ++pos;
            if (pos >= c.data.size()) return false;
        }
        std::size_t seg_end = c.next_bound(pos);
        std::size_t avail = high ? (seg_end - pos) / 2 : seg_end - pos;
        if (avail == 0) {
            if (seg_end >= c.data.size()) return false;
            pos = seg_end;  // an odd byte before a boundary cannot hold a character
            continue;
        }
        std::size_t take = std::min(avail, left);
        for (std::size_t k = 0; k < take; ++k) {
            if (high) {
                out.push_back(le16(c.data, pos));
                pos += 2;
            } else {
                out.push_back(byte_at(c.data, pos));
                pos += 1;
            }
        }
        left -= take;
        if (left > 0 && pos < c.data.size() && !c.is_bound(pos)) return false;
    }
    return true;
}

// XLUnicodeRichExtendedString (also reads plain XLUnicodeString).
std::optional<std::string> read_rich_string(const Continued& c, std::size_t& pos) {
    if (pos > c.data.size() || c.data.size() - pos < 3) return std::nullopt;
    std::size_t cch = le16(c.data, pos);
    std::uint8_t flags = byte_at(c.data, pos + 2);
    pos += 3;
    std::size_t runs = 0, ext = 0;
    if (flags & 0x08) {
        if (c.data.size() - pos < 2) return std::nullopt;
        runs = le16(c.data, pos);
        pos += 2;
    }
    if (flags & 0x04) {
        if (c.data.size() - pos < 4) return std::nullopt;
        auto v = static_cast<std::int32_t>(le32(c.data, pos));
        ext = v > 0 ? static_cast<std::size_t>(v) : 0;
        pos += 4;
    }
    std::u16string units;
    bool complete = read_chars(c, pos, cch, (flags & 0x01) != 0, units);
    std::string out = utf16_to_utf8(units);
    if (!complete) {
        pos = c.data.size();
        return out;
    }
    std::size_t skip = 4 * runs + ext;
    pos = skip > c.data.size() - pos ? c.data.size() : pos + skip;
    return out;
}

std::string read_short_string(std::string_view d, std::size_t pos, bool wide_count) {
    std::size_t cch;
    if (wide_count) {
        if (d.size() < pos + 3) return {};
        cch = le16(d, pos);
        pos += 2;
    } else {
        if (d.size() < pos + 2) return {};
        cch = byte_at(d, pos);
        pos += 1;
    }
    bool high = byte_at(d, pos) & 1;
    pos += 1;
    std::u16string units;
    for (std::size_t k = 0; k < cch; ++k) {
        if (high) {
            if (pos + 2 > d.size()) break;
            units.push_back(le16(d, pos));
            pos += 2;
        } else {
            if (pos + 1 > d.size()) break;
            units.push_back(byte_at(d, pos));
            pos += 1;
        }
    }
    return utf16_to_utf8(units);
}

bool is_builtin_date_format(std::uint16_t id, bool* duration) {
    *duration = id == 46;
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

double f64_at(std::string_view d, std::size_t pos) {
    std::uint64_t bits = static_cast<std::uint64_t>(le32(d, pos)) | (static_cast<std::uint64_t>(le32(d, pos + 4)) << 32);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

CellErrorKind error_kind(std::uint8_t code) {
    switch (code) {
        case 0x00: return CellErrorKind::Null;
        case 0x07: return CellErrorKind::DivisionByZero;
        case 0x0F: return CellErrorKind::Value;
        case 0x17: return CellErrorKind::Ref;
        case 0x1D: return CellErrorKind::Name;
        case 0x24: return CellErrorKind::Num;
        case 0x2B: return CellErrorKind::GettingData;
        default: return CellErrorKind::NotAvailable;
    }
}

// 0 a number, 1 a date or time, 2 a duration, for each XF.
std::vector<std::uint8_t> xf_kinds(const XlsWorkbook& book) {
    std::vector<std::uint8_t> kinds;
    kinds.reserve(book.xf_formats.size());
    for (std::uint16_t id : book.xf_formats) {
        bool duration = false, date = false;
        auto it = std::find_if(book.formats.rbegin(), book.formats.rend(),
                               [id](const auto& f) { return f.first == id; });
        if (it != book.formats.rend()) date = is_date_format_code(it->second, &duration);
        else date = is_builtin_date_format(id, &duration);
        kinds.push_back(date ? (duration ? 2 : 1) : 0);
    }
    return kinds;
}

struct SheetReader {
    const XlsWorkbook& book;
    std::vector<std::uint8_t> kinds;
    std::vector<XlsCell> cells;

    CellValue number(std::uint16_t ixfe, double v, bool integral, std::int64_t iv) const {
        std::uint8_t k = ixfe < kinds.size() ? kinds[ixfe] : 0;
        if (k != 0) return CellDateTime{v, k == 2, book.is_1904};
        if (integral) return iv;
        return v;
    }

    CellValue rk(std::uint16_t ixfe, std::uint32_t rk) const {
        bool x100 = rk & 1, is_int = rk & 2;
        double v;
        std::int64_t iv = 0;
        if (is_int) {
            iv = static_cast<std::int32_t>(rk) >> 2;
            v = static_cast<double>(iv);
        } else {
            std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
            std::memcpy(&v, &bits, sizeof v);
        }
        if (x100) v /= 100.0;
        return number(ixfe, v, is_int && !x100, iv);
    }

    std::vector<CellValue> other_values;

    void put(std::uint32_t row, std::uint32_t col, CellValue v) {
        XlsCell& c = cells.emplace_back();
        c.row = static_cast<std::uint16_t>(row);
        c.column = col;
        if (auto* i = std::get_if<std::int64_t>(&v)) {
            c.kind = XlsCellKind::Integer;
            c.integer = *i;
        } else if (auto* d = std::get_if<double>(&v)) {
            c.kind = XlsCellKind::Number;
            c.number = *d;
        } else if (auto* b = std::get_if<bool>(&v)) {
            c.kind = XlsCellKind::Bool;
            c.index = *b ? 1 : 0;
        } else if (auto* e = std::get_if<CellErrorKind>(&v)) {
            c.kind = XlsCellKind::Error;
            c.index = static_cast<std::uint64_t>(*e);
        } else if (auto* t = std::get_if<CellDateTime>(&v)) {
            c.kind = XlsCellKind::DateTime;
            c.number = t->serial;
            c.flags = static_cast<std::uint8_t>((t->is_duration ? 1 : 0) | (t->is_1904 ? 2 : 0));
        } else {
            c.kind = XlsCellKind::Other;
            c.index = other_values.size();
            other_values.push_back(std::move(v));
        }
    }
    void put_shared(std::uint32_t row, std::uint32_t col, std::uint32_t isst) {
        XlsCell& c = cells.emplace_back();
        c.row = static_cast<std::uint16_t>(row);
        c.column = col;
        c.kind = XlsCellKind::SharedText;
        c.index = isst;
    }
};

// Calls visit(record, pos) for each record of a sheet's own level, from
// `pos` (after its BOF) up to its EOF; records of embedded substreams (a chart
// inside the sheet) are passed over. visit may move pos past records it
// consumed itself.
template <class Visit>
void for_each_sheet_record(std::string_view s, std::size_t pos, Visit&& visit) {
    int depth = 1;
    while (depth > 0) {
        auto r = record_at(s, pos);
        if (!r) break;
        pos = r->next;
        if (r->type == kBof) {
            ++depth;
            continue;
        }
        if (r->type == kEof) {
            --depth;
            continue;
        }
        if (depth == 1) visit(*r, pos);
    }
}

// How many cells the records of a sheet from `pos` (after its BOF) can give
// at most: counted over the records present, so that the cells are stored
// without the array growing step by step.
std::size_t count_sheet_cells(std::string_view s, std::size_t pos) {
    std::size_t n = 0;
    for_each_sheet_record(s, pos, [&](const Record& r, std::size_t&) {
        switch (r.type) {
            case kLabelSst: case kLabel: case kRString: case kNumber: case kRk: case kBoolErr: case kFormula:
            case kString:
                ++n;
                break;
            case kMulRk:
                if (r.data.size() >= 6) n += (r.data.size() - 6) / 6;
                break;
            default: break;
        }
    });
    return n;
}

}  // namespace

bool is_date_format_code(std::string_view code, bool* duration) {
    *duration = false;
    bool date = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is literal or padding
        } else if (c == '"') {
            std::size_t end = code.find('"', i + 1);
            if (end == std::string_view::npos) break;
            i = end;
        } else if (c == '[') {
            std::size_t end = code.find(']', i + 1);
            if (end == std::string_view::npos) break;
            std::string_view inner = code.substr(i + 1, end - i - 1);
            // [h], [mm], [ss]: elapsed time.
            char l0 = inner.empty() ? 0 : static_cast<char>(inner[0] | 0x20);
            bool elapsed = (l0 == 'h' || l0 == 'm' || l0 == 's') &&
                           std::all_of(inner.begin(), inner.end(), [l0](char x) { return (x | 0x20) == l0; });
            if (elapsed) {
                *duration = true;
                date = true;
            }
            i = end;
        } else {
            char l = static_cast<char>(c | 0x20);
            if (c >= 'A' && c <= 'z' && (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's')) date = true;
        }
    }
    if (!date) *duration = false;
    return date;
}

Result<XlsWorkbook> open_xls_workbook(std::string_view stream) {
    XlsWorkbook book;
    book.stream = stream;
    std::string_view s = book.stream;
    auto bof = record_at(s, 0);
    if (!bof || bof->type != kBof || bof->data.size() < 4) return err("the Workbook stream does not begin with a BOF record");
    if (le16(bof->data, 0) != 0x0600) return err("the workbook is not in the Excel 97-2003 (BIFF8) format");
    std::size_t pos = bof->next;
    while (auto r = record_at(s, pos)) {
        pos = r->next;
        const std::string_view d = r->data;
        switch (r->type) {
            case kEof: pos = s.size(); break;
            case kFilePass: return err("the workbook is encrypted (password-protected)");
            case kDateMode:
                if (d.size() >= 2) book.is_1904 = le16(d, 0) == 1;
                break;
            case kXf:
                if (d.size() >= 4) book.xf_formats.push_back(le16(d, 2));
                break;
            case kFormat:
                if (d.size() >= 5) book.formats.emplace_back(le16(d, 0), read_short_string(d, 2, true));
                break;
            case kBoundSheet: {
                if (d.size() < 8) break;
                XlsSheetInfo info;
                info.stream_offset = le32(d, 0);
                std::uint8_t state = byte_at(d, 4) & 0x03;
                info.visibility = state == 0 ? XlsVisibility::Visible
                                  : state == 1 ? XlsVisibility::Hidden : XlsVisibility::VeryHidden;
                switch (byte_at(d, 5)) {
                    case 0: info.kind = XlsSheetKind::Worksheet; break;
                    case 1: info.kind = XlsSheetKind::MacroSheet; break;
                    case 2: info.kind = XlsSheetKind::ChartSheet; break;
                    case 6: info.kind = XlsSheetKind::VbaModule; break;
                    default: info.kind = XlsSheetKind::MacroSheet; break;
                }
                info.name = read_short_string(d, 6, false);
                book.sheets.push_back(std::move(info));
                break;
            }
            case kSst: {
                std::size_t next = pos;
                Continued c = gather_continued(s, *r, &next);
                pos = next;
                if (c.data.size() < 8) break;
                std::uint64_t unique = le32(c.data, 4);
                std::size_t at = 8;
                for (std::uint64_t k = 0; k < unique && at < c.data.size(); ++k) {
                    auto str = read_rich_string(c, at);
                    if (!str) break;
                    book.shared_strings.push_back(std::move(*str));
                }
                break;
            }
            default: break;
        }
    }
    // Dialog sheets are worksheets whose sheet options say so.
    for (auto& sheet : book.sheets) {
        if (sheet.kind != XlsSheetKind::Worksheet) continue;
        auto first = record_at(s, sheet.stream_offset);
        if (!first || first->type != kBof) continue;
        std::size_t p = first->next;
        for (int guard = 0; guard < 64; ++guard) {
            auto r = record_at(s, p);
            if (!r || r->type == kEof || r->type == kBof) break;
            if (r->type == kWsBool && r->data.size() >= 1 && (byte_at(r->data, 0) & 0x10)) {
                sheet.kind = XlsSheetKind::DialogSheet;
                break;
            }
            p = r->next;
        }
    }
    return book;
}

Result<XlsSheetRange> read_xls_sheet_range(const XlsWorkbook& book, std::string_view sheet_name) {
    auto it = std::find_if(book.sheets.begin(), book.sheets.end(),
                           [&](const XlsSheetInfo& s) { return s.name == sheet_name; });
    if (it == book.sheets.end()) return err(fmt::format("there is no sheet named {}", sheet_name));
    std::string_view s = book.stream;
    auto bof = record_at(s, it->stream_offset);
    if (!bof || bof->type != kBof) return err(fmt::format("the records of sheet {} are missing", sheet_name));

    SheetReader rd{book, xf_kinds(book), {}, {}};
    rd.cells.reserve(count_sheet_cells(s, bof->next));
    bool pending_string = false;  // a string result follows in a STRING record
    std::uint32_t pending_row = 0, pending_col = 0;
    for_each_sheet_record(s, bof->next, [&](const Record& r, std::size_t& pos) {
        const std::string_view d = r.data;
        switch (r.type) {
            case kLabelSst:
                if (d.size() >= 10) {
                    rd.put_shared(le16(d, 0), le16(d, 2), le32(d, 6));
                }
                break;
            case kLabel:
            case kRString:
                if (d.size() >= 9) {
                    std::size_t next = pos;
                    Continued c = gather_continued(s, r, &next);
                    pos = next;
                    std::size_t at = 6;
                    // Plain XLUnicodeString: no rich or extended parts are read here.
                    std::size_t cch = le16(c.data, at);
                    bool high = byte_at(c.data, at + 2) & 1;
                    at += 3;
                    std::u16string units;
                    read_chars(c, at, cch, high, units);
                    rd.put(le16(d, 0), le16(d, 2), CellText{utf16_to_utf8(units)});
                }
                break;
            case kNumber:
                if (d.size() >= 14) rd.put(le16(d, 0), le16(d, 2), rd.number(le16(d, 4), f64_at(d, 6), false, 0));
                break;
            case kRk:
                if (d.size() >= 10) rd.put(le16(d, 0), le16(d, 2), rd.rk(le16(d, 4), le32(d, 6)));
                break;
            case kMulRk:
                if (d.size() >= 6) {
                    std::uint32_t row = le16(d, 0), col = le16(d, 2);
                    std::size_t n = (d.size() - 6) / 6;
                    for (std::size_t k = 0; k < n; ++k)
                        rd.put(row, col + static_cast<std::uint32_t>(k), rd.rk(le16(d, 4 + 6 * k), le32(d, 6 + 6 * k)));
                }
                break;
            case kBoolErr:
                if (d.size() >= 8) {
                    std::uint8_t v = byte_at(d, 6);
                    if (byte_at(d, 7)) rd.put(le16(d, 0), le16(d, 2), error_kind(v));
                    else rd.put(le16(d, 0), le16(d, 2), v != 0);
                }
                break;
            case kFormula:
                pending_string = false;
                if (d.size() >= 20) {
                    std::uint32_t row = le16(d, 0), col = le16(d, 2);
                    if (le16(d, 12) == 0xFFFF) {
                        switch (byte_at(d, 6)) {
                            case 0:
                                pending_string = true;
                                pending_row = row;
                                pending_col = col;
                                break;
                            case 1: rd.put(row, col, byte_at(d, 8) != 0); break;
                            case 2: rd.put(row, col, error_kind(byte_at(d, 8))); break;
                            default: rd.put(row, col, CellText{}); break;
                        }
                    } else {
                        rd.put(row, col, rd.number(le16(d, 4), f64_at(d, 6), false, 0));
                    }
                }
                break;
            case kString:
                if (pending_string) {
                    std::size_t next = pos;
                    Continued c = gather_continued(s, r, &next);
                    pos = next;
                    std::size_t at = 0;
                    if (c.data.size() >= 3) {
                        std::size_t cch = le16(c.data, 0);
                        bool high = byte_at(c.data, 2) & 1;
                        at = 3;
                        std::u16string units;
                        read_chars(c, at, cch, high, units);
                        rd.put(pending_row, pending_col, CellText{utf16_to_utf8(units)});
                    }
                    pending_string = false;
                }
                break;
            default: break;
        }
    });

    XlsSheetRange range;
    auto& cells = rd.cells;
    auto row_major = [](const XlsCell& a, const XlsCell& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    };
    // Cells are usually written in order already.
    if (!std::is_sorted(cells.begin(), cells.end(), row_major)) std::stable_sort(cells.begin(), cells.end(), row_major);
    // One cell per position: the last record read wins.
    std::size_t out = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (out > 0 && cells[out - 1].row == cells[i].row && cells[out - 1].column == cells[i].column) {
            cells[out - 1] = std::move(cells[i]);
        } else {
            if (out != i) cells[out] = std::move(cells[i]);
            ++out;
        }
    }
    cells.resize(out);
    for (const auto& c : cells) {
        if (range.empty) {
            range.first_row = range.last_row = c.row;
            range.first_column = range.last_column = c.column;
            range.empty = false;
        } else {
            range.first_row = std::min<std::uint32_t>(range.first_row, c.row);
            range.last_row = std::max<std::uint32_t>(range.last_row, c.row);
            range.first_column = std::min(range.first_column, c.column);
            range.last_column = std::max(range.last_column, c.column);
        }
    }
    range.cells = std::move(cells);
    range.other_values = std::move(rd.other_values);
    return range;
}

CellValue xls_cell_value(const XlsWorkbook& book, const XlsSheetRange& range, const XlsCell& cell) {
    switch (cell.kind) {
        case XlsCellKind::Integer: return cell.integer;
        case XlsCellKind::Number: return cell.number;
        case XlsCellKind::Bool: return cell.index != 0;
        case XlsCellKind::Error: return static_cast<CellErrorKind>(cell.index);
        case XlsCellKind::DateTime: return CellDateTime{cell.number, (cell.flags & 1) != 0, (cell.flags & 2) != 0};
        case XlsCellKind::SharedText:
            return CellSharedText{cell.index < book.shared_strings.size()
                                      ? std::string_view(book.shared_strings[static_cast<std::size_t>(cell.index)])
                                      : std::string_view()};
        case XlsCellKind::Other: break;
    }
    return cell.index < range.other_values.size() ? range.other_values[static_cast<std::size_t>(cell.index)]
                                                  : CellValue{};
}

}  // namespace kelo::text
