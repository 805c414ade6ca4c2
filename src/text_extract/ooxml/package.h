// The opened Office Open XML package and the services every Office reader
// uses on it: part names, reading parts under the expansion budget,
// numbered parts and relationships.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"
#include "text_extract/zip/zip_reader.h"

namespace kelo::text {

inline constexpr std::uint64_t OFFICE_PART_LIMIT = 67108864;
inline constexpr std::uint64_t OFFICE_PACKAGE_BUDGET = 268435456;

inline constexpr std::string_view kTooLargeSentence =
    "The Office file is too large to extract (its contents expand beyond the size limit).";
std::string corrupted_sentence(std::string_view detail);
std::string malformed_xml_sentence(std::string_view detail);
std::string failed_read_sentence(std::string_view part, std::string_view detail);

struct OfficePackage {
    zip::ZipArchive archive;
    std::unordered_map<std::string, std::string> part_names;
    std::uint64_t remaining_budget = OFFICE_PACKAGE_BUDGET;
};

// The outcome of reading one part: absent, its text, or an error sentence.
struct PartRead {
    enum class Kind { Absent, Text, Error };
    Kind kind = Kind::Absent;
    std::string value;
    zip::ByteBuffer raw;  // the part's bytes, for reads that keep valid UTF-8 as it is
    std::string_view text() const { return raw.size() ? raw.view() : std::string_view(value); }
    bool absent() const { return kind == Kind::Absent; }
    bool failed() const { return kind == Kind::Error; }
};

using PartRelationships = std::unordered_map<std::string, std::string>;

// The error is the full "The Office file appears to be corrupted: ..." sentence.
Result<OfficePackage> open_office_package(std::string_view bytes);

std::string normalize_part_name(std::string_view name);
bool has_office_part(const OfficePackage& package, std::string_view name);
PartRead read_office_part(OfficePackage& package, std::string_view name);
// As read_office_part, under the same limits, but the part's bytes are kept
// in `raw` as they are when they are valid UTF-8 (no text decoding); use text().
PartRead read_office_part_utf8(OfficePackage& package, std::string_view name);
std::vector<std::string> collect_numbered_parts(const OfficePackage& package, std::string_view prefix);
Result<PartRelationships> read_part_relationships(OfficePackage& package, std::string_view source);
std::string resolve_relationship_target(std::string_view source, std::string_view target);

// "+"? digits within 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view s);

}  // namespace kelo::text
