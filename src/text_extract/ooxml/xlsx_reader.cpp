#include "text_extract/ooxml/xlsx_reader.h"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "text_extract/ooxml/roads.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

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
            if (close == std::string_view::npos) break;
            i = close;
        } else if (ch == '\\' || ch == '_' || ch == '*') {
            ++i;
        } else if (ch == '[') {
            const std::size_t close = c.find(']', i + 1);
            if (close == std::string_view::npos) break;
            std::string_view inner = c.substr(i + 1, close - i - 1);
            bool elapsed = !inner.empty();
            for (char e : inner) {
                const char l = static_cast<char>(e | 0x20);
                elapsed = elapsed && (l == 'h' || l == 'm' || l == 's');
            }
            if (elapsed) return NumberFormatKind::Duration;
            i = close;
        } else {
            const char l = static_cast<char>(ch | 0x20);
            if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
        }
    }
    return date ? NumberFormatKind::Date : NumberFormatKind::Plain;
}

namespace {

struct Rel {
    std::string target;
    std::string type;
};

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

Status read_styles(OfficePackage& package, std::vector<NumberFormatKind>& kinds) {
    PartRead part = read_office_part(package, "xl/styles.xml");
    if (part.failed()) return err(std::move(part.value));
    std::unordered_map<std::uint32_t, std::string> custom;
    std::vector<std::uint32_t> xf_ids;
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
            in_cell_xfs = ev->kind == xml::EventKind::Start;
        } else if (n == "xf" && in_cell_xfs) {
            auto id = xml::attribute_value(ev->tag, "numFmtId");
            auto num = id ? parse_u64_plus(*id) : std::nullopt;
            xf_ids.push_back(num && *num <= UINT32_MAX ? static_cast<std::uint32_t>(*num) : 0);
        }
    }
    kinds.reserve(xf_ids.size());
    for (auto id : xf_ids) {
        auto it = custom.find(id);
        kinds.push_back(classify_number_format(id, it == custom.end() ? nullptr : &it->second));
    }
    return ok_status();
}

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

// "B12" gives row 11 and column 1.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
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
    if (i == 0 || i == ref.size()) return false;
    auto r = parse_u64_plus(ref.substr(i));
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
        if (n == "workbookPr") {
            wb.date1904_ = truthy(xml::attribute_value(ev->tag, "date1904"));
        } else if (n == "sheet") {
            XlsxSheetInfo info;
            auto name = xml::attribute_value(ev->tag, "name");
            auto id = xml::prefixed_id_attribute(ev->tag);
            if (!name || !id) return err("a sheet of the workbook has no name or relationship");
            auto rel = rels->find(*id);
            if (rel == rels->end()) return err("the workbook names a sheet without a relationship: " + *name);
            info.name = std::move(*name);
            info.part = rel->second.target;
            const std::string& type = rel->second.type;
            if (ends_with(type, "/worksheet")) info.kind = XlsxSheetInfo::Kind::Worksheet;
            else if (ends_with(type, "/chartsheet")) info.kind = XlsxSheetInfo::Kind::ChartSheet;
            else if (ends_with(type, "/dialogsheet")) info.kind = XlsxSheetInfo::Kind::DialogSheet;
            else if (ends_with(type, "/xlMacrosheet") || ends_with(type, "/xlIntlMacrosheet"))
                info.kind = XlsxSheetInfo::Kind::MacroSheet;
            else info.kind = XlsxSheetInfo::Kind::Other;
            auto state = xml::attribute_value(ev->tag, "state");
            info.visibility = !state ? 0 : *state == "hidden" ? 1 : *state == "veryHidden" ? 2 : 0;
            wb.sheets_.push_back(std::move(info));
        }
    }
    auto shared = read_shared_strings(wb.package_);
    if (!shared) return std::move(shared).take_error();
    wb.shared_ = std::move(shared).value();
    if (auto s = read_styles(wb.package_, wb.xf_kinds_); !s) return std::move(s).take_error();
    return wb;
}

Status XlsxWorkbook::read_cells(std::string_view sheet_name, const CellSink& sink) {
    const XlsxSheetInfo* sheet = nullptr;
    for (const auto& s : sheets_) {
        if (s.name == sheet_name) {
            sheet = &s;
            break;
        }
    }
    if (!sheet) return err("no sheet named " + std::string(sheet_name));
    PartRead part = read_office_part_utf8(package_, sheet->part);
    if (part.failed()) return err(std::move(part.value));
    if (part.absent()) return err("the workbook has no part for the sheet " + sheet->name);

    xml::XmlReader reader(part.text());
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
                row = num && *num >= 1 && *num <= UINT32_MAX ? static_cast<std::uint32_t>(*num - 1) : next_row;
                next_row = row + 1;
                next_col = 0;
            } else if (n == "c") {
                std::string_view r, t, st;
                bool has_r = false, has_t = false, has_s = false;
                xml::for_each_attribute(ev->tag.attrs, [&](const xml::Attribute& a) {
                    const std::string_view an = xml::local_name(a.name);
                    if (an == "r" && !has_r) r = a.raw_value, has_r = true;
                    else if (an == "t" && !has_t) t = a.raw_value, has_t = true;
                    else if (an == "s" && !has_s) st = a.raw_value, has_s = true;
                    return true;
                });
                auto unescaped = [](std::string_view raw) -> std::optional<std::string> {
                    if (raw.find('&') == std::string_view::npos) return std::string(raw);
                    return xml::unescape(raw);
                };
                std::uint32_t rr = row, cc = next_col;
                if (has_r) {
                    auto ref = unescaped(r);
                    if (ref && parse_cell_ref(*ref, rr, cc)) {
                        row = rr;
                        next_row = rr + 1;
                    }
                }
                col = cc;
                next_col = cc + 1;
                type = has_t ? unescaped(t) : std::nullopt;
                auto sn = has_s ? parse_u64_plus(st) : std::nullopt;
                style = sn && *sn <= UINT32_MAX ? static_cast<std::uint32_t>(*sn) : 0;
                value.clear();
                have_value = false;
                in_cell = kind == xml::EventKind::Start;
            } else if (in_cell && kind == xml::EventKind::Start && (n == "v" || n == "t")) {
                in_value = true;
                have_value = true;
            } else if (in_cell && kind == xml::EventKind::Start && (n == "rPh" || n == "f")) {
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
            in_value = false;
            continue;
        }
        if (n != "c" || !in_cell) continue;
        in_cell = false;
        if (!have_value) continue;
        CellValue cell = CellEmpty{};
        const std::string_view t = type ? std::string_view(*type) : std::string_view("n");
        if (t == "s") {
            auto index = parse_u64_plus(value);
            if (!index || *index >= shared_.size()) return err("invalid shared string index: " + value);
            cell = CellSharedText{shared_[static_cast<std::size_t>(*index)]};
        } else if (t == "str" || t == "inlineStr") {
            cell = CellText{std::move(value)};
        } else if (t == "b") {
            if (value == "1" || value == "true") cell = true;
            else if (value == "0" || value == "false") cell = false;
            else return err("invalid boolean value: " + value);
        } else if (t == "e") {
            auto e = error_kind(value);
            if (!e) return err("unknown error value: " + value);
            cell = *e;
        } else if (t == "d") {
            cell = CellIsoDateTime{std::move(value)};
        } else if (t == "n") {
            if (value.empty()) continue;
            double number = 0;
            auto res = std::from_chars(value.data(), value.data() + value.size(), number);
            if (res.ec != std::errc() || res.ptr != value.data() + value.size()) {
                return err("invalid number: " + value);
            }
            const NumberFormatKind k = style < xf_kinds_.size() ? xf_kinds_[style] : NumberFormatKind::Plain;
            if (k == NumberFormatKind::Plain) cell = number;
            else cell = CellDateTime{number, k == NumberFormatKind::Duration, date1904_};
        } else {
            return err("unknown cell type: " + std::string(t));
        }
        if (!sink(row, col, cell)) return ok_status();
    }
}

}  // namespace kelo::text
