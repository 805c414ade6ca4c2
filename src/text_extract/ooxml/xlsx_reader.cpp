/*
 * Reads a workbook into typed cells: numbers, dates, durations, booleans, errors and texts.
 * Opening comes first and loads what the cells depend on: the sheet list with each sheet's part
 * and kind, the date system, the shared strings and one format kind per cell style. Reading a
 * sheet then streams its XML, works out each cell's position and passes the typed value to the
 * caller's sink. The workbook opens its own package from the bytes, so its reads are charged to
 * that package's budget and not to one the caller holds. Damage to the structure is returned as an
 * error, which lets the caller turn to the plainer reader.
 */
#include "text_extract/ooxml/xlsx_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "text_extract/ooxml/roads.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

// Without a code the id alone decides, by the built-in formats; with one only the code counts,
// whatever the id. "dd/mm/yyyy" gives Date, "[h]:mm" gives Duration because its bracket holds
// nothing but time letters, and "[Red]0.00" gives Plain because the bracket is stepped over.
NumberFormatKind classify_number_format(std::uint32_t id, const std::string* code) {
    if (!code) {
        if (id == 46) return NumberFormatKind::Duration;
        if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58)) {
            return NumberFormatKind::Date;
        }
        return NumberFormatKind::Plain;
    }
    // Only the first section decides; quoted text, escaped characters and
    // bracketed colours or conditions are not format letters.
    bool date = false;
    std::string_view c = *code;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const char ch = c[i];
        if (ch == ';') break;
        if (ch == '"') {
            const std::size_t close = c.find('"', i + 1);
            // An unclosed quote makes the rest literal, so what was found before it decides.
            if (close == std::string_view::npos) break;
            i = close;
        } else if (ch == '\\' || ch == '_' || ch == '*') {
            // Each of these three marks takes the next character as a literal, a width or a
            // filler, so it is passed over: in "0\d" the d is no day.
            ++i;
        } else if (ch == '[') {
            const std::size_t close = c.find(']', i + 1);
            if (close == std::string_view::npos) break;
            std::string_view inner = c.substr(i + 1, close - i - 1);
            // Empty brackets must not count as elapsed time, as the loop below would leave them
            // true.
            bool elapsed = !inner.empty();
            for (char e : inner) {
                const char l = static_cast<char>(e | 0x20);
                elapsed = elapsed && (l == 'h' || l == 'm' || l == 's');
            }
            if (elapsed) return NumberFormatKind::Duration;
            i = close;
        } else {
            // Setting bit 0x20 lowers an ASCII letter, so "D" and "d" test alike.
            const char l = static_cast<char>(ch | 0x20);
            if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
        }
    }
    return date ? NumberFormatKind::Date : NumberFormatKind::Plain;
}

namespace {

// Unlike the plain relationship map this keeps the type, from which the kind of a sheet is told.
struct Rel {
    std::string target;
    std::string type;
};

// The resolved targets are relative to source, while rels_name is where the relationships
// themselves are read. An absent part reads as empty text.
Result<std::unordered_map<std::string, Rel>> read_typed_rels(OfficePackage& package, std::string_view source,
                                                             std::string_view rels_name) {
    std::unordered_map<std::string, Rel> map;
    PartRead part = read_office_part(package, rels_name);
    if (part.failed()) return err(std::move(part.value));
    xml::XmlReader reader(part.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(ev.error());
        if (ev->kind == xml::EventKind::Eof) break;
        if ((ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) ||
            ev->tag.local() != "Relationship")
            continue;
        auto mode = xml::attribute_value(ev->tag, "TargetMode");
        if (mode && *mode == "External") continue;
        auto id = xml::attribute_value(ev->tag, "Id");
        auto target = xml::attribute_value(ev->tag, "Target");
        if (!id || !target) continue;
        map[*id] = Rel{resolve_relationship_target(source, *target), xml::attribute_value(ev->tag, "Type").value_or("")};
    }
    return map;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool truthy(const std::optional<std::string>& v) { return v && (*v == "1" || *v == "true"); }

// Fills kinds with one entry per xf of cellXfs, in order, as a cell's s attribute is an index into
// that list.
Status read_styles(OfficePackage& package, std::vector<NumberFormatKind>& kinds) {
    PartRead part = read_office_part(package, "xl/styles.xml");
    if (part.failed()) return err(std::move(part.value));
    std::unordered_map<std::uint32_t, std::string> custom;
    std::vector<std::uint32_t> xf_ids;
    // The xf elements outside cellXfs, such as those of cellStyleXfs, belong to other lists and
    // would shift the indexes.
    bool in_cell_xfs = false;
    xml::XmlReader reader(part.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(ev.error());
        if (ev->kind == xml::EventKind::Eof) break;
        const std::string_view n = ev->tag.local();
        if (ev->kind == xml::EventKind::End) {
            if (n == "cellXfs") in_cell_xfs = false;
            continue;
        }
        if (ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) continue;
        if (n == "numFmt") {
            auto id = xml::attribute_value(ev->tag, "numFmtId");
            auto code = xml::attribute_value(ev->tag, "formatCode");
            auto num = id ? parse_u64_plus(*id) : std::nullopt;
            if (num && code && *num <= UINT32_MAX) custom[static_cast<std::uint32_t>(*num)] = std::move(*code);
        } else if (n == "cellXfs") {
            // A self-closing cellXfs has no end event to switch this off again, so only a start
            // tag switches it on.
            in_cell_xfs = ev->kind == xml::EventKind::Start;
        } else if (n == "xf" && in_cell_xfs) {
            auto id = xml::attribute_value(ev->tag, "numFmtId");
            auto num = id ? parse_u64_plus(*id) : std::nullopt;
            // A missing or unusable id still adds an entry, as format 0, so that later styles keep
            // their index.
            xf_ids.push_back(num && *num <= UINT32_MAX ? static_cast<std::uint32_t>(*num) : 0);
        }
    }
    kinds.reserve(xf_ids.size());
    // Resolved only after the whole part is read, so a numFmt counts wherever it stands.
    for (auto id : xf_ids) {
        auto it = custom.find(id);
        kinds.push_back(classify_number_format(id, it == custom.end() ? nullptr : &it->second));
    }
    return ok_status();
}

// The match is exact and in upper case; the caller keeps other text as a plain text cell.
std::optional<CellErrorKind> error_kind(std::string_view s) {
    if (s == "#DIV/0!") return CellErrorKind::DivisionByZero;
    if (s == "#N/A") return CellErrorKind::NotAvailable;
    if (s == "#NAME?") return CellErrorKind::Name;
    if (s == "#NULL!") return CellErrorKind::Null;
    if (s == "#NUM!") return CellErrorKind::Num;
    if (s == "#REF!") return CellErrorKind::Ref;
    if (s == "#VALUE!") return CellErrorKind::Value;
    if (s == "#GETTING_DATA" || s == "#DATA!") return CellErrorKind::GettingData;
    return std::nullopt;
}

std::string_view trim_xml_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Whether a decimal number beyond double's range lies above it rather than
// below: the power of ten of its first significant digit is not negative.
bool beyond_range_above(std::string_view s) {
    // Needed because from_chars reports overflow and underflow with the same error. For "123e-400"
    // the first digit has order 2 and 2 - 400 is negative, so it lies below; "1e400" gives 0 + 400
    // and lies above.
    std::size_t i = s.empty() || s[0] != '-' ? 0 : 1;
    std::int64_t digits = 0;  // integer digits from the first significant one
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Leading zeros are not counted: "0012" has two digits and order 1.
        if (digits > 0 || s[i] != '0') ++digits;
    }
    std::int64_t order = digits - 1;
    if (digits == 0 && i < s.size() && s[i] == '.') {
        // With no significant digit before the point, the order starts at -1 and falls by one for
        // each zero: "0.001" gives -3.
        order = -1;
        for (++i; i < s.size() && s[i] == '0'; ++i) --order;
    }
    while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
    std::int64_t exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        const bool negative = i < s.size() && s[i] == '-';
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Stops growing past a billion, which decides the sign of the sum just as well and
            // keeps a long exponent from overflowing.
            if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return order + exponent >= 0;
}

// A cell's number as written (an optional leading '+' allowed). One beyond
// double's range saturates: to infinity above it, to zero below it, with its
// sign. None when the text is no number.
std::optional<double> parse_cell_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') {
        s.remove_prefix(1);
        // With the plus removed, "+-5" would otherwise pass as -5.
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
    }
    double number = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), number);
    // The whole text has to be used up, so "12abc" is no number although it starts with one.
    if (s.empty() || res.ptr != s.data() + s.size()) return std::nullopt;
    if (res.ec == std::errc()) return number;
    if (res.ec != std::errc::result_out_of_range) return std::nullopt;
    // from_chars leaves number unchanged when out of range, so the result is built here.
    const double magnitude = beyond_range_above(s) ? std::numeric_limits<double>::infinity() : 0.0;
    return s[0] == '-' ? -magnitude : magnitude;
}

// "B12" gives row 11 and column 1.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
    // Kept in 64 bits: checked after each letter, the value is at most the 32-bit maximum before
    // the next multiplication, which therefore cannot overflow.
    std::uint64_t col = 0;
    std::size_t i = 0;
    for (; i < ref.size(); ++i) {
        const char c = ref[i];
        std::uint64_t d;
        if (c >= 'A' && c <= 'Z') d = static_cast<std::uint64_t>(c - 'A' + 1);
        else if (c >= 'a' && c <= 'z') d = static_cast<std::uint64_t>(c - 'a' + 1);
        else break;
        col = col * 26 + d;
        if (col > UINT32_MAX) return false;
    }
    // Both parts are required: "12" has no letters and "B" has no row.
    if (i == 0 || i == ref.size()) return false;
    auto r = parse_u64_plus(ref.substr(i));
    // Rows are written from 1, so 0 is refused before 1 is taken off. On failure row and column
    // stay untouched, and read_cells relies on that for its defaults.
    if (!r || *r == 0 || *r > UINT32_MAX) return false;
    row = static_cast<std::uint32_t>(*r - 1);
    column = static_cast<std::uint32_t>(col - 1);
    return true;
}

}  // namespace

Result<XlsxWorkbook> XlsxWorkbook::open(std::string_view bytes) {
    auto package = open_office_package(bytes);
    if (!package) return std::move(package).take_error();
    XlsxWorkbook wb;
    wb.package_ = std::move(package).value();
    if (!has_office_part(wb.package_, "xl/workbook.xml")) return err("the workbook has no xl/workbook.xml part");
    // Relationships are loaded before the workbook part, as sheets are resolved while it is
    // parsed.
    auto rels = read_typed_rels(wb.package_, "xl/workbook.xml", "xl/_rels/workbook.xml.rels");
    if (!rels) return std::move(rels).take_error();
    PartRead workbook = read_office_part(wb.package_, "xl/workbook.xml");
    if (workbook.failed()) return err(std::move(workbook.value));
    xml::XmlReader reader(workbook.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(ev.error());
        if (ev->kind == xml::EventKind::Eof) break;
        if (ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) continue;
        const std::string_view n = ev->tag.local();
        // The workbook's own properties are a child of its root; an
        // extension's element of the same name (in extLst) says nothing of
        // the date system and must not reset it.
        const std::size_t level = reader.depth() - (ev->kind == xml::EventKind::Start ? 1 : 0);
        // For a start tag depth() already counts the element itself, so one is taken off; both tag
        // forms then compare by the number of elements around them.
        if (n == "workbookPr" && level == 1) {
            wb.date1904_ = truthy(xml::attribute_value(ev->tag, "date1904"));
        } else if (n == "sheet") {
            XlsxSheetInfo info;
            auto name = xml::attribute_value(ev->tag, "name");
            auto id = xml::prefixed_id_attribute(ev->tag);
            // Strict on purpose of the result: a sheet that cannot be located fails the open
            // instead of going missing, and the fallback reader gets its turn.
            if (!name || !id) return err("a sheet of the workbook has no name or relationship");
            auto rel = rels->find(*id);
            if (rel == rels->end()) return err("the workbook names a sheet without a relationship: " + *name);
            info.name = std::move(*name);
            info.part = rel->second.target;
            const std::string& type = rel->second.type;
            // Only the end of the type is compared, so the namespace address in front of it may
            // vary.
            if (ends_with(type, "/worksheet")) info.kind = XlsxSheetInfo::Kind::Worksheet;
            else if (ends_with(type, "/chartsheet")) info.kind = XlsxSheetInfo::Kind::ChartSheet;
            else if (ends_with(type, "/dialogsheet")) info.kind = XlsxSheetInfo::Kind::DialogSheet;
            else if (ends_with(type, "/xlMacrosheet") || ends_with(type, "/xlIntlMacrosheet"))
                info.kind = XlsxSheetInfo::Kind::MacroSheet;
            else info.kind = XlsxSheetInfo::Kind::Other;
            auto state = xml::attribute_value(ev->tag, "state");
            // 0 is visible, 1 hidden and 2 very hidden; an unknown state counts as visible.
            info.visibility = !state ? 0 : *state == "hidden" ? 1 : *state == "veryHidden" ? 2 : 0;
            wb.sheets_.push_back(std::move(info));
        }
    }
    // Loaded here once and kept, so that read_cells can turn string and style indexes into values
    // for any sheet.
    auto shared = read_shared_strings(wb.package_);
    if (!shared) return std::move(shared).take_error();
    wb.shared_ = std::move(shared).value();
    if (auto s = read_styles(wb.package_, wb.xf_kinds_); !s) return std::move(s).take_error();
    return wb;
}

// Calls sink for each cell that has a value, in document order, with zero-based row and column. A
// false from the sink ends the reading early and still counts as success.
Status XlsxWorkbook::read_cells(std::string_view sheet_name, const CellSink& sink) {
    const XlsxSheetInfo* sheet = nullptr;
    for (const auto& s : sheets_) {
        if (s.name == sheet_name) {
            sheet = &s;
            break;
        }
    }
    if (!sheet) return err("no sheet named " + std::string(sheet_name));
    // The reader below walks a view of part, so part has to outlive it. Keeping the bytes as they
    // are spares a large sheet the decoding step.
    PartRead part = read_office_part_utf8(package_, sheet->part);
    if (part.failed()) return err(std::move(part.value));
    if (part.absent()) return err("the workbook has no part for the sheet " + sheet->name);

    xml::XmlReader reader(part.text());
    // row and col are the current position; next_row and next_col are what an element without a
    // usable reference gets.
    std::uint32_t row = 0, next_row = 0, col = 0, next_col = 0;
    std::optional<std::string> type;
    std::uint32_t style = 0;
    std::string value;
    bool have_value = false, in_value = false, in_cell = false;
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(ev.error());
        const auto kind = ev->kind;
        if (kind == xml::EventKind::Eof) return ok_status();
        const std::string_view n = ev->tag.local();
        if (kind == xml::EventKind::Start || kind == xml::EventKind::Empty) {
            if (n == "row") {
                auto r = xml::attribute_value(ev->tag, "r");
                auto num = r ? parse_u64_plus(*r) : std::nullopt;
                // Row numbers are written from 1. One that is missing, 0 or too large falls back
                // to the row after the last.
                row = num && *num >= 1 && *num <= UINT32_MAX ? static_cast<std::uint32_t>(*num - 1) : next_row;
                next_row = row + 1;
                next_col = 0;
            } else if (n == "c") {
                std::string_view r, t, st;
                bool has_r = false, has_t = false, has_s = false;
                // One pass over the attributes with views into the tag, so nothing is copied for
                // attributes that are not used.
                xml::for_each_attribute(ev->tag.attrs, [&](const xml::Attribute& a) {
                    const std::string_view an = xml::local_name(a.name);
                    // The has flags keep the first attribute of each local name and ignore a later
                    // one.
                    if (an == "r" && !has_r) r = a.raw_value, has_r = true;
                    else if (an == "t" && !has_t) t = a.raw_value, has_t = true;
                    else if (an == "s" && !has_s) st = a.raw_value, has_s = true;
                    return true;
                });
                auto unescaped = [](std::string_view raw) -> std::optional<std::string> {
                    // Only a value with an ampersand can hold an escape, so the others are taken
                    // as they stand.
                    if (raw.find('&') == std::string_view::npos) return std::string(raw);
                    return xml::unescape(raw);
                };
                // Defaults for a reference that is missing or does not parse: the current row and
                // the next column.
                std::uint32_t rr = row, cc = next_col;
                if (has_r) {
                    auto ref = unescaped(r);
                    if (ref && parse_cell_ref(*ref, rr, cc)) {
                        // The cell's own reference wins over its row element, and cells after it
                        // go on from there: after "C5", one without a reference lands in D5.
                        row = rr;
                        next_row = rr + 1;
                    }
                }
                col = cc;
                next_col = cc + 1;
                type = has_t ? unescaped(t) : std::nullopt;
                auto sn = has_s ? parse_u64_plus(st) : std::nullopt;
                // A style that does not parse is read as style 0.
                style = sn && *sn <= UINT32_MAX ? static_cast<std::uint32_t>(*sn) : 0;
                value.clear();
                have_value = false;
                // A self-closing cell has no end event; left true, the flag would let later
                // elements count as its content.
                in_cell = kind == xml::EventKind::Start;
            } else if (in_cell && kind == xml::EventKind::Start && (n == "v" || n == "t")) {
                in_value = true;
                // Marks that a value element was opened, which tells an empty text from a cell
                // that only carries a style.
                have_value = true;
            } else if (in_cell && kind == xml::EventKind::Start && (n == "rPh" || n == "f")) {
                // Phonetic hints hold t elements that would join the value, and the formula's
                // source is not wanted beside its result.
                if (auto st = reader.skip_element(); !st) return err(st.error());
            }
            continue;
        }
        if (kind == xml::EventKind::Text || kind == xml::EventKind::Ref) {
            if (!in_value) continue;
            if (kind == xml::EventKind::Text) xml::append_xml_text(value, ev->text);
            else xml::append_xml_reference(value, ev->text);
            continue;
        }
        if (kind != xml::EventKind::End) continue;
        if (n == "v" || n == "t") {
            // Only collecting stops; value stays, so the several t elements of a rich inline text
            // add up.
            in_value = false;
            continue;
        }
        if (n != "c" || !in_cell) continue;
        in_cell = false;
        // Cells with formatting alone are not reported to the sink.
        if (!have_value) continue;
        // A cell that Office programs would show is not damage: an odd
        // value gives its own text, and the rest of the sheet its formats.
        CellValue cell = CellEmpty{};
        // A cell without a type is a number.
        const std::string_view t = type ? std::string_view(*type) : std::string_view("n");
        // This is a view into value, so it must not be read once value has been moved into a cell.
        const std::string_view trimmed = trim_xml_space(value);
        if (t == "s") {
            auto index = parse_u64_plus(trimmed);
            // A shared string index outside the table leaves no text to show, so the cell is left
            // out.
            if (!index || *index >= shared_.size()) continue;
            cell = CellSharedText{shared_[static_cast<std::size_t>(*index)]};
        } else if (t == "str" || t == "inlineStr") {
            // Uses the untrimmed value, as spaces around a text belong to it.
            cell = CellText{std::move(value)};
        } else if (t == "b") {
            if (trimmed == "1" || trimmed == "true") cell = true;
            else if (trimmed == "0" || trimmed == "false") cell = false;
            else if (auto number = parse_cell_number(trimmed)) cell = *number != 0;
            else cell = CellText{std::move(value)};
        } else if (t == "e") {
            if (auto e = error_kind(trimmed)) cell = *e;
            else cell = CellText{std::move(value)};
        } else if (t == "d") {
            cell = CellIsoDateTime{std::move(value)};
        } else if (t == "n") {
            if (trimmed.empty()) continue;
            auto number = parse_cell_number(trimmed);
            // A style index past the list means an unformatted number.
            const NumberFormatKind k = style < xf_kinds_.size() ? xf_kinds_[style] : NumberFormatKind::Plain;
            if (!number) cell = CellText{std::move(value)};
            else if (k == NumberFormatKind::Plain) cell = *number;
            else cell = CellDateTime{*number, k == NumberFormatKind::Duration, date1904_};
        } else {
            cell = CellText{std::move(value)};
        }
        if (!sink(row, col, cell)) return ok_status();
    }
}

}  // namespace kelo::text
