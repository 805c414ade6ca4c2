// A byte sequence held as views of other memory, in order: a compound-file
// stream whose sectors lie in a few separate runs of the file is read through
// it without being copied together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::text {

class SegmentedBytes {
public:
    SegmentedBytes() = default;
    SegmentedBytes(std::string_view whole) { append(whole); }  // NOLINT: a single run converts freely
    SegmentedBytes(const std::string& whole) : SegmentedBytes(std::string_view(whole)) {}  // NOLINT
    SegmentedBytes(const char* whole) : SegmentedBytes(std::string_view(whole)) {}  // NOLINT

    // Adds bytes at the end; a part that follows the previous one in memory extends it.
    void append(std::string_view part);

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool contiguous() const { return parts_.size() <= 1; }
    // The leading run of bytes that lie together in memory.
    std::string_view first_part() const { return parts_.empty() ? std::string_view() : parts_.front(); }

    // Bytes [offset, offset + length), which the caller has checked lie inside:
    // a view of one part, or a copy in `scratch` when the range crosses parts.
    std::string_view slice(std::uint64_t offset, std::size_t length, std::string& scratch) const;
    // Copies bytes [offset, offset + length) (inside) to `out`.
    void copy_to(std::uint64_t offset, std::size_t length, char* out) const;

private:
    std::vector<std::string_view> parts_;
    std::vector<std::uint64_t> starts_;  // offset of each part
    std::uint64_t size_ = 0;

    std::size_t part_at(std::uint64_t offset) const;
};

}  // namespace kelo::text
