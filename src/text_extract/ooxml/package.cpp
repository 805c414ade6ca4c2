/*
 * Opens an Office file as a zip archive and hands out its parts by name. Opening builds an index
 * from normalised names to the stored entry names, and lookups normalise the wanted name in the
 * same way, so both sides must keep using the one function. Part reads share a single path that
 * draws on a budget held in the package, which is why reading needs a mutable package.
 * Relationship parts go through that path too and become maps from an id to a part name resolved
 * against the source part's folder.
 */
#include "text_extract/ooxml/package.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/utf8.h"
#include "text_extract/text_extract.h"
#include "text_extract/xml/xml_reader.h"

namespace kelo::text {

std::string corrupted_sentence(std::string_view detail) {
    return fmt::format("The Office file appears to be corrupted: {}", detail);
}
std::string malformed_xml_sentence(std::string_view detail) {
    return fmt::format("The Office file contains malformed XML: {}", detail);
}
std::string failed_read_sentence(std::string_view part, std::string_view detail) {
    return fmt::format("Failed to read {} from the Office file: {}", part, detail);
}

// Turns "\XL\Workbook.xml" into "xl/workbook.xml". Only ASCII letters are lowered, and a name made
// of slashes alone becomes empty.
std::string normalize_part_name(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    const std::size_t first = out.find_first_not_of('/');
    out.erase(0, first == std::string::npos ? out.size() : first);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<OfficePackage> open_office_package(std::string_view bytes) {
    auto archive = zip::ZipArchive::open(bytes);
    if (!archive) return err(corrupted_sentence(archive.error()));
    OfficePackage package{std::move(archive).value(), {}, OFFICE_PACKAGE_BUDGET};
    package.part_names.reserve(package.archive.entries().size());
    // Of two entries whose names normalise alike, the later one takes the place of the earlier.
    for (const auto& entry : package.archive.entries()) {
        package.part_names.insert_or_assign(normalize_part_name(entry.name), entry.name);
    }
    return package;
}

bool has_office_part(const OfficePackage& package, std::string_view name) {
    return package.part_names.count(normalize_part_name(name)) != 0;
}

namespace {
PartRead read_part(OfficePackage& package, std::string_view name, bool keep_utf8) {
    auto it = package.part_names.find(normalize_part_name(name));
    if (it == package.part_names.end()) return {};
    // A part may inflate to the smaller of the part limit and what is left of the budget. Four
    // parts of the full 67108864 bytes use up the 268435456, and a part read twice is charged
    // twice.
    const std::uint64_t limit = std::min(package.remaining_budget, OFFICE_PART_LIMIT);
    zip::ByteBuffer bytes;
    zip::OpenFault fault = zip::OpenFault::None;
    auto status = package.archive.read(it->second, limit, bytes, &fault);
    if (!status) {
        if (fault == zip::OpenFault::NotFound) return {};
        if (fault == zip::OpenFault::Other) return {PartRead::Kind::Error, corrupted_sentence(status.error()), {}};
        return {PartRead::Kind::Error, failed_read_sentence(name, status.error()), {}};
    }
    // This has to come before the subtraction below: a size above the remaining budget would wrap
    // the unsigned counter round to a huge allowance.
    if (bytes.size() > limit) return {PartRead::Kind::Error, std::string(kTooLargeSentence), {}};
    package.remaining_budget -= bytes.size();
    // Plain UTF-8 (no byte-order mark, no NUL) is text exactly as it stands,
    // which is what decoding would give; it is kept where it was inflated.
    const std::string_view view = bytes.view();
    const bool has_bom = view.substr(0, 3) == "\xEF\xBB\xBF" || view.substr(0, 2) == "\xFF\xFE" ||
                         view.substr(0, 2) == "\xFE\xFF";
    // With keep_utf8 the mark and NUL tests are passed over, so a leading byte-order mark stays in
    // the text the caller gets.
    if ((keep_utf8 || (!has_bom && view.find('\0') == std::string_view::npos)) && xml::is_valid_utf8(view)) {
        // An empty part leaves raw with size 0; text() then falls back to value, which is empty as
        // well.
        PartRead read{PartRead::Kind::Text, {}, std::move(bytes)};
        return read;
    }
    TextExtractResult decoded = decode_text_bytes(std::string(name), bytes.view());
    // When decoding fails, value holds the message instead of the text.
    if (!decoded.is_text()) return {PartRead::Kind::Error, std::move(decoded.value), {}};
    return {PartRead::Kind::Text, std::move(decoded.value), {}};
}
}  // namespace

PartRead read_office_part(OfficePackage& package, std::string_view name) { return read_part(package, name, false); }
PartRead read_office_part_utf8(OfficePackage& package, std::string_view name) {
    return read_part(package, name, true);
}

std::optional<std::uint64_t> parse_u64_plus(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that v * 10 + d still fits. With v at 1844674407370955161 a
        // digit 5 gives exactly the 64-bit maximum and passes, while a digit 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Finds the parts named prefix, number, ".xml" and orders them by number, so slide2 comes before
// slide10. The prefix has to be in lower case, as the index keys are.
std::vector<std::string> collect_numbered_parts(const OfficePackage& package, std::string_view prefix) {
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const auto& [key, stored] : package.part_names) {
        // The length test also keeps the subtraction below from wrapping. For
        // "ppt/slides/slide10.xml" and a prefix of 16 characters, 22 - 16 - 4 leaves the two
        // characters "10".
        if (key.size() < prefix.size() + 4 || key.compare(0, prefix.size(), prefix) != 0) continue;
        if (key.compare(key.size() - 4, 4, ".xml") != 0) continue;
        auto number = parse_u64_plus(std::string_view(key).substr(prefix.size(), key.size() - prefix.size() - 4));
        if (number) found.emplace_back(*number, key);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(found.size());
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
}

// Resolves a target against the folder of the source part: "../media/a.png" seen from
// "ppt/slides/slide1.xml" gives "ppt/media/a.png".
std::string resolve_relationship_target(std::string_view source, std::string_view target) {
    // A leading slash means the target counts from the package root, so the source's folder plays
    // no part.
    if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
    const std::size_t slash = source.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : source.substr(0, slash);
    std::vector<std::string_view> segments;
    auto split = [](std::string_view text, auto&& each) {
        std::size_t pos = 0;
        while (pos <= text.size()) {
            std::size_t next = text.find('/', pos);
            if (next == std::string_view::npos) next = text.size();
            each(text.substr(pos, next - pos));
            pos = next + 1;
        }
    };
    split(folder, [&](std::string_view seg) {
        if (!seg.empty()) segments.push_back(seg);
    });
    split(target, [&](std::string_view seg) {
        if (seg.empty() || seg == ".") return;
        if (seg == "..") {
            // A ".." at the root has nothing to remove and is ignored, so the result cannot climb
            // out of the package.
            if (!segments.empty()) segments.pop_back();
            return;
        }
        segments.push_back(seg);
    });
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out.push_back('/');
        out.append(segments[i]);
    }
    return out;
}

Result<PartRelationships> read_part_relationships(OfficePackage& package, std::string_view source) {
    const std::size_t slash = source.rfind('/');
    // "ppt/presentation.xml" has its relationships in "ppt/_rels/presentation.xml.rels".
    std::string rels_name = slash == std::string_view::npos
                                ? fmt::format("_rels/{}.rels", source)
                                : fmt::format("{}/_rels/{}.rels", source.substr(0, slash), source.substr(slash + 1));
    PartRead part = read_office_part(package, rels_name);
    if (part.failed()) return err(std::move(part.value));
    PartRelationships map;
    // A part without relationships is normal and gives an empty map, not an error.
    if (part.absent()) return map;
    xml::XmlReader reader(part.text());
    for (;;) {
        auto ev = reader.next();
        if (!ev) return err(malformed_xml_sentence(ev.error()));
        if (ev->kind == xml::EventKind::Eof) break;
        if (ev->kind != xml::EventKind::Start && ev->kind != xml::EventKind::Empty) continue;
        if (ev->tag.local() != "Relationship") continue;
        auto mode = xml::attribute_value(ev->tag, "TargetMode");
        // External targets lie outside the package, so there is no part to resolve them to.
        if (mode && *mode == "External") continue;
        auto id = xml::attribute_value(ev->tag, "Id");
        auto target = xml::attribute_value(ev->tag, "Target");
        if (!id || !target) continue;
        map.insert_or_assign(*id, resolve_relationship_target(source, *target));
    }
    return map;
}

}  // namespace kelo::text
