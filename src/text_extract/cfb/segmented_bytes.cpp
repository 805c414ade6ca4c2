/*
 * Joins views of separate memory runs into one logical byte sequence. Appending skips empty parts
 * and keeps the list of parts and their start offsets in step, so the starts strictly increase and
 * a read can find its first part by binary search, then move forward.
 */
#include "text_extract/cfb/segmented_bytes.h"

#include <algorithm>
#include <cstring>

namespace kelo::text {

void SegmentedBytes::append(std::string_view part) {
    if (part.empty()) return;
    if (!parts_.empty()) {
        std::string_view& last = parts_.back();
        if (last.data() + last.size() == part.data()) {
            last = std::string_view(last.data(), last.size() + part.size());
            size_ += part.size();
            return;
        }
    }
    parts_.push_back(part);
    starts_.push_back(size_);
    size_ += part.size();
}

std::size_t SegmentedBytes::part_at(std::uint64_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    // An offset equal to a start belongs to that part: with starts 0 and 512, 511 gives part 0 and
    // 512 gives part 1.
    return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::string_view SegmentedBytes::slice(std::uint64_t offset, std::size_t length, std::string& scratch) const {
    if (length == 0) return {};
    const std::size_t k = part_at(offset);
    const std::uint64_t within = offset - starts_[k];
    if (parts_[k].size() - within >= length) return parts_[k].substr(static_cast<std::size_t>(within), length);
    scratch.resize(length);
    copy_to(offset, length, scratch.data());
    return scratch;
}

void SegmentedBytes::copy_to(std::uint64_t offset, std::size_t length, char* out) const {
    if (length == 0) return;
    std::size_t k = part_at(offset);
    std::uint64_t within = offset - starts_[k];
    while (length > 0) {
        const std::size_t n = std::min<std::uint64_t>(length, parts_[k].size() - within);
        std::memcpy(out, parts_[k].data() + within, n);
        out += n;
        length -= n;
        ++k;
        // Only the first part is entered midway; later ones are read from their beginning.
        within = 0;
    }
}

}  // namespace kelo::text
