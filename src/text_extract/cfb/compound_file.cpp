/*
 * Opens a compound file held in memory and hands out its streams by name. Opening checks the
 * header, collects the sector numbers of the FAT and builds the FAT; the directory, mini FAT and
 * mini stream are read afterwards because their chains are followed through it. A stream read
 * finds its entry by name, then uses the FAT or the mini FAT depending on the declared size.
 * Damaged chains give shorter results, and step limits end chains that loop. Borrowed results
 * point into the caller's buffer, which must outlive them.
 */
#include "text_extract/cfb/compound_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "text_extract/cfb/utf16.h"

namespace kelo::text {
namespace {

constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;  // values above end a chain
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::uint64_t kDirRecord = 128;

// 0xFFFFFFFA itself still counts as a sector number; 0xFFFFFFFB to 0xFFFFFFFF all stop a walk.
bool ends_chain(std::uint32_t s) { return s > kMaxRegSect; }

// The most sectors any chain walk may take.
std::uint64_t step_limit(std::uint64_t file_len, std::uint64_t sector_size) {
    // One sector is taken off for the header: 2048 bytes in 512-byte sectors give 3. A file
    // shorter than one sector gives 0 instead of wrapping.
    std::uint64_t q = file_len / sector_size;
    return q == 0 ? 0 : q - 1;
}

// File offset of a usable sector, or none.
std::optional<std::uint64_t> sector_offset(std::uint64_t file_len, std::uint64_t sector_size,
                                           std::uint32_t n) {
    // The header fills the space before sector 0, so with 512-byte sectors sector 2 starts at
    // 1536. Widening first keeps 0xFFFFFFFF + 1 from becoming 0.
    std::uint64_t idx = static_cast<std::uint64_t>(n) + 1;
    if (idx > UINT64_MAX / sector_size) return std::nullopt;
    std::uint64_t off = idx * sector_size;
    if (off > UINT64_MAX - sector_size) return std::nullopt;
    // A sector cut short by the end of the file is refused whole, so callers may read sector_size
    // bytes from the offset without another check.
    if (off + sector_size > file_len) return std::nullopt;
    return off;
}

// The length at offset 64 is in bytes. It is held to the 64-byte name field and rounded down to
// whole units, and a zero unit ends the name early: a length of 10 covering "Data" and its
// terminator gives four characters.
std::string decode_entry_name(std::string_view record) {
    std::uint64_t n = le16(record, 64);
    if (n > 64) n = 64;
    n &= ~std::uint64_t{1};
    std::u16string units;
    for (std::uint64_t i = 0; i < n / 2; ++i) {
        char16_t u = le16(record, static_cast<std::size_t>(2 * i));
        if (u == 0) break;
        units.push_back(u);
    }
    return utf16_to_utf8(units);
}

}  // namespace

Result<std::uint32_t> read_le_u32(std::string_view bytes, std::uint64_t offset) {
    // Comparing the offset first keeps the subtraction from wrapping.
    if (offset > bytes.size() || bytes.size() - offset < 4) return err("truncated compound file");
    return le32(bytes, static_cast<std::size_t>(offset));
}

// Takes the 32 bits at offset 120 only, so a size stays below 4 GiB.
Result<std::uint64_t> read_stream_size(std::string_view record) {
    if (record.size() < 124) return err("truncated compound file");
    return static_cast<std::uint64_t>(le32(record, 120));
}

// One to three leftover bytes are dropped: 10 bytes give two values.
std::vector<std::uint32_t> u32_table_from_bytes(std::string_view bytes) {
    std::vector<std::uint32_t> out;
    out.reserve(bytes.size() / 4);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(le32(bytes, i));
    return out;
}

std::string read_sector_chain(const CompoundFile& file, std::uint32_t start,
                              std::optional<std::uint64_t> cap) {
    std::string buf;
    const std::uint64_t limit = step_limit(file.data.size(), file.sector_size);
    // At most the smaller of the cap and what the step limit lets the walk copy.
    std::uint64_t most = limit * file.sector_size;
    if (cap && *cap < most) most = *cap;
    // The step limit keeps this below the file's length, so a huge declared size in a small file
    // cannot force a huge reservation.
    buf.reserve(static_cast<std::size_t>(most));
    std::uint32_t current = start;
    std::uint64_t steps = 0;
    // The step count ends a chain that loops back on itself; until then its sectors are copied
    // again.
    while (steps < limit && !ends_chain(current)) {
        if (cap && buf.size() >= *cap) break;
        auto off = sector_offset(file.data.size(), file.sector_size, current);
        if (!off) break;
        // Only what the cap leaves, so that the reservation above holds.
        std::uint64_t take = file.sector_size;
        // With a cap of 1000 and 512-byte sectors, the walk takes 512 bytes and then 488.
        if (cap && *cap - buf.size() < take) take = *cap - buf.size();
        buf.append(file.data.substr(static_cast<std::size_t>(*off), static_cast<std::size_t>(take)));
        ++steps;
        // A sector with no FAT entry has no known successor, so it is the last one copied.
        current = current < file.fat.size() ? file.fat[current] : kNoStream;
    }
    if (cap && buf.size() > *cap) buf.resize(static_cast<std::size_t>(*cap));
    return buf;
}

std::vector<CompoundDirEntry> parse_compound_directory(const std::vector<std::string_view>& records,
                                                       std::uint64_t count, std::uint32_t start) {
    std::vector<CompoundDirEntry> result;
    std::vector<std::uint32_t> stack{start};
    std::unordered_set<std::uint32_t> visited;
    while (!stack.empty()) {
        std::uint32_t id = stack.back();
        stack.pop_back();
        // A start of kNoStream lies past the count and gives an empty list; the visited set stops
        // sibling links that form a cycle.
        if (id >= count || id >= records.size() || !visited.insert(id).second) continue;
        std::string_view rec = records[id];
        if (rec.size() < 76) continue;
        std::uint32_t left = le32(rec, 68);
        std::uint32_t right = le32(rec, 72);
        // The right link is pushed last and so popped first. This fixes the order of the result,
        // which decides between entries of equal name in find_compound_entry.
        if (left != kNoStream) stack.push_back(left);
        if (right != kNoStream) stack.push_back(right);
        // The siblings are already on the stack, so skipping a record that is no stream does not
        // lose them. The children of a nested storage are not followed.
        if (byte_at(rec, 66) != 2) continue;
        if (rec.size() < 120) continue;
        auto size = read_stream_size(rec);
        if (!size.ok()) continue;
        CompoundDirEntry e;
        e.name = decode_entry_name(rec);
        e.start_sector = le32(rec, 116);
        e.size = *size;
        result.push_back(std::move(e));
    }
    return result;
}

Result<CompoundFile> open_compound_file(std::string_view data) {
    // The 512-byte minimum covers the fixed header reads below, the last of which ends at byte
    // 511.
    if (data.size() < 512 || data.substr(0, 8) != kCompoundSignature) return err("not an OLE compound file");
    std::uint16_t shift = le16(data, 30);
    std::uint16_t mini_shift = le16(data, 32);
    // Allows sectors of 128 bytes to 64 KiB and mini sectors of 4 bytes up to the sector size, so
    // the divisions and shifts below stay well defined.
    if (shift < 7 || shift > 16 || mini_shift < 2 || mini_shift > shift) return err("invalid sector size");

    CompoundFile file;
    file.data = data;
    file.sector_size = std::uint64_t{1} << shift;
    file.mini_sector_size = std::uint64_t{1} << mini_shift;
    file.mini_stream_cutoff = le32(data, 56);

    const std::uint64_t len = data.size();
    const std::uint64_t limit = step_limit(len, file.sector_size);
    // No table can usefully hold more entries than the file has sectors.
    const std::uint64_t table_cap = len / file.sector_size;
    const std::uint64_t per_sector = file.sector_size / 4;

    // DIFAT.
    std::vector<std::uint32_t> difat;
    // The header holds the first 109 FAT sector numbers; longer lists continue in chained sectors.
    for (int i = 0; i < 109; ++i) difat.push_back(le32(data, 76 + 4 * i));
    std::uint32_t difat_sector = le32(data, 68);
    for (std::uint64_t steps = 0; steps < limit && difat.size() < table_cap; ++steps) {
        if (ends_chain(difat_sector)) break;
        auto off = sector_offset(len, file.sector_size, difat_sector);
        if (!off) break;
        // The last slot of a DIFAT sector links to the next one, so a 512-byte sector gives 127
        // numbers and one link.
        for (std::uint64_t k = 0; k + 1 < per_sector && difat.size() < table_cap; ++k)
            difat.push_back(le32(data, static_cast<std::size_t>(*off + 4 * k)));
        difat_sector = le32(data, static_cast<std::size_t>(*off + file.sector_size - 4));
    }

    // FAT.
    for (std::uint32_t s : difat) {
        if (file.fat.size() >= table_cap) break;
        // An end mark is an unused slot and is passed over, while a sector outside the file ends
        // the table with the entries read so far.
        if (ends_chain(s)) continue;
        auto off = sector_offset(len, file.sector_size, s);
        if (!off) break;
        for (std::uint64_t k = 0; k < per_sector && file.fat.size() < table_cap; ++k)
            file.fat.push_back(le32(data, static_cast<std::size_t>(*off + 4 * k)));
    }

    // Directory.
    std::string dir = read_sector_chain(file, le32(data, 48), std::nullopt);
    // The first record is read as the root entry below, so one whole record must exist.
    if (dir.size() < kDirRecord) return err("missing directory");
    std::vector<std::string_view> records;
    // The records are views into dir, which must stay alive and unchanged until the entries are
    // parsed. An incomplete last record is left out.
    std::string_view dv(dir);
    for (std::size_t off = 0; off + kDirRecord <= dv.size(); off += kDirRecord)
        records.push_back(dv.substr(off, kDirRecord));

    // Mini FAT.
    file.mini_fat = u32_table_from_bytes(read_sector_chain(file, le32(data, 60), std::nullopt));

    // Root entry and the root storage's streams.
    auto root_start = read_le_u32(records[0], 116);
    if (!root_start.ok()) return std::move(root_start).take_error();
    auto root_size = read_stream_size(records[0]);
    if (!root_size.ok()) return std::move(root_size).take_error();
    // The root entry's start and size describe the mini stream, itself an ordinary FAT chain from
    // which small streams are cut.
    file.mini_stream = read_sector_chain(file, *root_start, *root_size);
    // Offset 76 links to the top of the sibling tree of the root storage.
    auto child = read_le_u32(records[0], 76);
    if (!child.ok()) return std::move(child).take_error();
    file.entries = parse_compound_directory(records, records.size(), *child);
    return file;
}

std::optional<CompoundDirEntry> find_compound_entry(const std::vector<CompoundDirEntry>& entries,
                                                    std::string_view name) {
    // Only A to Z are folded; other bytes of the UTF-8 names must match exactly.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& e : entries) {
        if (e.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = fold(e.name[i]) == fold(name[i]);
        if (same) return e;
    }
    return std::nullopt;
}

Result<std::string> read_compound_stream(const CompoundFile& file, std::string_view name) {
    auto entry = find_compound_entry(file.entries, name);
    if (!entry) return err(std::string(kDocCorruptedSentence));
    // A size equal to the cutoff means regular sectors: with a cutoff of 4096, a stream of 4095
    // bytes is in the mini stream and one of 4096 is not.
    if (entry->size >= file.mini_stream_cutoff) return read_sector_chain(file, entry->start_sector, entry->size);

    std::string buf;
    if (file.mini_fat.empty()) return buf;
    const std::uint64_t ms = file.mini_sector_size;
    const std::uint64_t stream_len = file.mini_stream.size();
    std::uint32_t current = entry->start_sector;
    // One step per mini FAT entry at most, which ends a looping chain.
    for (std::size_t i = 0; i < file.mini_fat.size(); ++i) {
        if (ends_chain(current)) break;
        // A chain can hold no more than the mini stream itself.
        if (buf.size() >= entry->size || buf.size() >= stream_len) break;
        // The mini stream has no header in front, so nothing is added to the number: mini sector 3
        // of 64 bytes starts at 192.
        std::uint64_t off = static_cast<std::uint64_t>(current) * ms;
        if (off > UINT64_MAX - ms || off + ms > stream_len) break;
        buf.append(file.mini_stream, static_cast<std::size_t>(off), static_cast<std::size_t>(ms));
        current = current < file.mini_fat.size() ? file.mini_fat[current] : kNoStream;
    }
    // Whole mini sectors were copied: a 100-byte stream arrives as 128 bytes and is trimmed here.
    if (buf.size() > entry->size) buf.resize(static_cast<std::size_t>(entry->size));
    return buf;
}

Result<CompoundStreamBytes> read_compound_stream_shared(const CompoundFile& file, std::string_view name) {
    auto entry = find_compound_entry(file.entries, name);
    if (entry && entry->size >= file.mini_stream_cutoff && entry->size > 0) {
        const std::uint64_t ss = file.sector_size;
        // Rounds up: 1025 bytes need three 512-byte sectors.
        const std::uint64_t count = (entry->size + ss - 1) / ss;
        const std::uint64_t limit = step_limit(file.data.size(), ss);
        const std::uint32_t s0 = entry->start_sector;
        bool contiguous = count <= limit && !ends_chain(s0) && s0 + count - 1 <= kMaxRegSect;
        // Each sector must lie in the file and, except for the last, link to the next number. The
        // last link does not matter because the size ends the stream there.
        for (std::uint64_t i = 0; contiguous && i < count; ++i) {
            auto n = static_cast<std::uint32_t>(s0 + i);
            if (!sector_offset(file.data.size(), ss, n)) contiguous = false;
            else if (i + 1 < count && (n >= file.fat.size() || file.fat[n] != n + 1)) contiguous = false;
        }
        if (contiguous) {
            CompoundStreamBytes out;
            out.is_borrowed = true;
            out.borrowed = file.data.substr(static_cast<std::size_t>((std::uint64_t{s0} + 1) * ss),
                                         static_cast<std::size_t>(entry->size));
            return out;
        }
    }
    // Scattered, cut-off, small and empty streams and unknown names come here, so their bytes or
    // error match the plain read.
    auto owned = read_compound_stream(file, name);
    if (!owned.ok()) return std::move(owned).take_error();
    CompoundStreamBytes out;
    out.owned = std::move(owned).value();
    return out;
}

Result<CompoundStreamSegments> read_compound_stream_segments(const CompoundFile& file, std::string_view name) {
    auto entry = find_compound_entry(file.entries, name);
    if (entry && entry->size >= file.mini_stream_cutoff) {
        // The walk of read_sector_chain, keeping views instead of copies.
        CompoundStreamSegments out;
        out.is_borrowed = true;
        const std::uint64_t cap = entry->size;
        const std::uint64_t limit = step_limit(file.data.size(), file.sector_size);
        std::uint32_t current = entry->start_sector;
        std::uint64_t steps = 0, got = 0;
        while (steps < limit && !ends_chain(current)) {
            if (got >= cap) break;
            auto off = sector_offset(file.data.size(), file.sector_size, current);
            if (!off) break;
            const std::uint64_t take = std::min(file.sector_size, cap - got);
            // Neighbouring sectors are merged by append, so an unbroken stream ends up as a single
            // part.
            out.borrowed.append(file.data.substr(static_cast<std::size_t>(*off), static_cast<std::size_t>(take)));
            got += take;
            ++steps;
            current = current < file.fat.size() ? file.fat[current] : kNoStream;
        }
        return out;
    }
    // Reached for an unknown name, which fails here, or for a stream in the mini stream, which is
    // copied because its bytes belong to file.mini_stream and not to the input.
    auto owned = read_compound_stream(file, name);
    if (!owned.ok()) return std::move(owned).take_error();
    CompoundStreamSegments out;
    out.owned = std::move(owned).value();
    return out;
}

std::string legacy_template_message(std::string_view kind, std::string_view extension) {
    return fmt::format(
        "This is a legacy {}; its text cannot be extracted directly. Ask the user to save it as {} or PDF, "
        "then Read that file.",
        kind, extension);
}

std::string legacy_format_message() {
    return legacy_template_message("PowerPoint 97-2003 presentation (.ppt)", ".pptx");
}

}  // namespace kelo::text
