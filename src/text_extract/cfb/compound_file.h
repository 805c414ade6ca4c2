// Read-only OLE compound file container over bytes held in memory: header,
// allocation tables, directory of the root storage, sector and mini-sector
// chains, and stream lookup by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "text_extract/cfb/segmented_bytes.h"

namespace kelo::text {

// One stream directly inside the root storage.
struct CompoundDirEntry {
    std::string name;
    std::uint32_t start_sector = 0;
    std::uint64_t size = 0;
};

struct CompoundFile {
    std::vector<std::uint32_t> fat;
    std::vector<std::uint32_t> mini_fat;
    std::string mini_stream;
    std::vector<CompoundDirEntry> entries;
    std::string_view data;  // borrowed: the whole file
    std::uint64_t sector_size = 512;
    std::uint64_t mini_sector_size = 64;
    std::uint64_t mini_stream_cutoff = 4096;
};

inline constexpr std::string_view kCompoundSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

// The only failure texts: "not an OLE compound file", "invalid sector size",
// "missing directory", "truncated compound file".
Result<CompoundFile> open_compound_file(std::string_view data);

// The concatenated regular sectors of the chain from `start`, cut to `cap`
// bytes when a cap is given. Never fails; a broken chain gives fewer bytes.
std::string read_sector_chain(const CompoundFile& file, std::uint32_t start,
                              std::optional<std::uint64_t> cap);

// Depth-first walk over the sibling tree that starts at `start`; lists the
// stream entries only.
std::vector<CompoundDirEntry> parse_compound_directory(const std::vector<std::string_view>& records,
                                                       std::uint64_t count, std::uint32_t start);

Result<std::uint32_t> read_le_u32(std::string_view bytes, std::uint64_t offset);
Result<std::uint64_t> read_stream_size(std::string_view record);
std::vector<std::uint32_t> u32_table_from_bytes(std::string_view bytes);

// The first entry whose name equals `name` ignoring ASCII case.
std::optional<CompoundDirEntry> find_compound_entry(const std::vector<CompoundDirEntry>& entries,
                                                    std::string_view name);

inline constexpr std::string_view kDocCorruptedSentence =
    "The .doc file appears to be corrupted (invalid Word binary structure).";

// The stream's bytes (at most its declared size), or kDocCorruptedSentence
// when no entry has that name.
Result<std::string> read_compound_stream(const CompoundFile& file, std::string_view name);

// A stream's bytes as read_compound_stream gives them, borrowed from the file
// when the stream's sectors follow each other (the common layout), else owned.
struct CompoundStreamBytes {
    std::string owned;
    std::string_view borrowed;
    bool is_borrowed = false;
    std::string_view bytes() const { return is_borrowed ? borrowed : std::string_view(owned); }
};
Result<CompoundStreamBytes> read_compound_stream_shared(const CompoundFile& file, std::string_view name);

// A stream's bytes as read_compound_stream gives them, as views of the file's
// runs of consecutive sectors; a stream kept in the mini stream is copied.
struct CompoundStreamSegments {
    std::string owned;
    SegmentedBytes borrowed;
    bool is_borrowed = false;
    SegmentedBytes bytes() const { return is_borrowed ? borrowed : SegmentedBytes(owned); }
};
Result<CompoundStreamSegments> read_compound_stream_segments(const CompoundFile& file, std::string_view name);

// Fills the legacy-format template.
std::string legacy_template_message(std::string_view kind, std::string_view extension);
// The sentence for a legacy PowerPoint file.
std::string legacy_format_message();

}  // namespace kelo::text
