/*
 * Checks a byte sequence made of separate memory parts against the same bytes joined in one
 * string. One test compares slices and copies at every offset and length; the other shows that
 * parts adjacent in memory merge into one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_extract/cfb/segmented_bytes.h"

using namespace kelo::text;

namespace {

// `joined` held in parts of the given sizes, each one byte after the end of
// the one before so that no two parts touch in memory.
struct Parts {
    // The parts in `bytes` are views into this string, so it must not change or move once they are
    // appended.
    std::string storage;
    SegmentedBytes bytes;
};

void split(Parts& p, const std::string& joined, const std::vector<std::size_t>& sizes) {
    // The filler does not occur in the test's letters, so a read that strays into a gap shows up
    // as a mismatch.
    p.storage.assign(joined.size() + sizes.size() + 1, '#');
    std::size_t from = 0, at = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t n : sizes) {
        p.storage.replace(at, n, joined, from, n);
        spans.emplace_back(at, n);
        from += n;
        at += n + 1;
    }
    for (auto [off, n] : spans) p.bytes.append(std::string_view(p.storage).substr(off, n));
}

}  // namespace

TEST(SegmentedBytes, SlicesAndCopiesMatchTheJoinedBytes) {
    std::string joined;
    for (int i = 0; i < 23; ++i) joined.push_back(static_cast<char>('a' + i));
    Parts p;
    // The sizes add up to 23; the empty part must neither end a read nor shift later offsets.
    split(p, joined, {1, 5, 0, 9, 2, 6});
    ASSERT_EQ(p.bytes.size(), joined.size());
    EXPECT_FALSE(p.bytes.contiguous());
    EXPECT_EQ(p.bytes.first_part(), "a");
    for (std::size_t off = 0; off <= joined.size(); ++off) {
        for (std::size_t len = 0; off + len <= joined.size(); ++len) {
            std::string scratch;
            EXPECT_EQ(p.bytes.slice(off, len, scratch), joined.substr(off, len)) << off << "+" << len;
            std::string copy(len, '\0');
            p.bytes.copy_to(off, len, copy.data());
            EXPECT_EQ(copy, joined.substr(off, len)) << off << "+" << len;
        }
    }
}

TEST(SegmentedBytes, PartsThatFollowInMemoryJoin) {
    std::string whole = "0123456789";
    SegmentedBytes b;
    b.append(std::string_view(whole).substr(0, 4));
    b.append(std::string_view(whole).substr(4, 6));
    EXPECT_TRUE(b.contiguous());
    EXPECT_EQ(b.first_part(), whole);
    std::string scratch;
    // Equal pointers show that scratch was not used.
    EXPECT_EQ(b.slice(2, 6, scratch).data(), whole.data() + 2);  // a view, not a copy
}
