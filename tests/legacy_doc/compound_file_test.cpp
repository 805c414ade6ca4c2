/*
 * Checks how compound files are opened and how their streams come back as copies, shared bytes and
 * segments. Files are mostly built with CfbBuilder; a test may then damage the bytes before
 * open_compound_file parses them, or damage a copy of the parsed CompoundFile, whose FAT, mini FAT
 * and mini stream can be changed directly. Shared and segmented reads are held to the bytes that a
 * copied read gives. The tests keep the byte string alive while the file opened from it is in use.
 */
#include <gtest/gtest.h>

#include "cfb_builder.h"
#include "text_extract/cfb/compound_file.h"

using namespace kelo::text;
using kelo::test::CfbBuilder;
using kelo::test::put16;
using kelo::test::put32;

namespace {

// The layout is WordDocument in sectors 0 to 9, the mini stream in 10 to 18, the mini FAT in 19,
// the directory in 20 and 21 and the FAT in 22, which makes 12288 bytes with the header. 4095 and
// 5000 bytes lie on either side of the 4096-byte cutoff. The caller's builder keeps dir_start, so
// record_offset() can be used to patch the result.
std::string sample_file(CfbBuilder& b) {
    b.streams = {{"WordDocument", std::string(5000, 'w'), false},
                 {"1Table", std::string(4095, 't'), true},
                 {"Small", "abc", true},
                 {"Empty", "", false}};
    return b.build();
}

}  // namespace

TEST(CompoundFile, ReadsRegularAndMiniStreamsByName) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_EQ(file->entries.size(), 4u);
    EXPECT_EQ(file->entries[0].name, "WordDocument");

    struct Case { const char* name; std::string expected; };
    for (const Case& c : {Case{"WordDocument", std::string(5000, 'w')}, Case{"worddocument", std::string(5000, 'w')},
                          Case{"WORDDOCUMENT", std::string(5000, 'w')}, Case{"1TABLE", std::string(4095, 't')},
                          Case{"small", "abc"}, Case{"Empty", ""}}) {
        auto s = read_compound_stream(*file, c.name);
        ASSERT_TRUE(s.ok()) << c.name;
        EXPECT_EQ(*s, c.expected) << c.name;
    }
    // The whole name must match: a trailing space or a prefix such as "Word" finds nothing.
    for (const char* missing : {"WordDocument ", "Workbook", "Word"}) {
        auto s = read_compound_stream(*file, missing);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "The .doc file appears to be corrupted (invalid Word binary structure).");
    }
}

TEST(CompoundFile, FirstOfTwoNamesDifferingInCaseWins) {
    CfbBuilder b;
    b.streams = {{"Book", "first", false}, {"BOOK", "second", false}};
    // These streams lie in regular sectors but are just 5 and 6 bytes long; a cutoff of 0 keeps
    // the reader from looking for them in the mini stream.
    b.mini_cutoff = 0;
    std::string bytes = b.build();
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(*read_compound_stream(*file, "book"), "first");
}

TEST(CompoundFile, HeaderFailures) {
    CfbBuilder b;
    std::string good = sample_file(b);
    struct Case { std::string bytes; const char* error; };
    std::vector<Case> cases;
    cases.push_back({good.substr(0, 511), "not an OLE compound file"});
    std::string bad_sig = good;
    // Changes the last of the eight signature bytes, so comparing the first seven would not be
    // enough to pass.
    bad_sig[7] = 0;
    cases.push_back({bad_sig, "not an OLE compound file"});
    // Each pair is a sector shift and a mini sector shift. 6 and 17 are refused as sector shifts.
    // With 512-byte sectors, 1 and 10 are refused as mini shifts, 10 meaning 1024-byte mini
    // sectors that would be larger than a sector.
    for (auto [shift, mini] : std::vector<std::pair<int, int>>{{6, 6}, {17, 6}, {9, 1}, {9, 10}}) {
        std::string s = good;
        put16(s, 30, static_cast<std::uint16_t>(shift));
        put16(s, 32, static_cast<std::uint16_t>(mini));
        cases.push_back({s, "invalid sector size"});
    }
    std::string no_dir = good;
    put32(no_dir, 48, 0xFFFFFFFE);
    cases.push_back({no_dir, "missing directory"});
    for (const auto& c : cases) {
        auto f = open_compound_file(c.bytes);
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), c.error);
    }
}

TEST(CompoundFile, LargeSectorsStartAfterAHeaderSizedBlock) {
    // 4096-byte sectors: sector 0 at 4096. One FAT sector (sector 1), the
    // directory in sector 0, a stream in sector 2.
    std::string f(4 * 4096, '\0');
    f.replace(0, 8, std::string(kCompoundSignature));
    // Shift 12 gives 4096-byte sectors. Sector n lies at 4096 * (n + 1), because the header takes
    // up a whole block: directory at 4096, FAT at 8192, stream at 12288.
    put16(f, 30, 12);
    put16(f, 32, 6);
    put32(f, 48, 0);
    put32(f, 56, 4096);
    put32(f, 60, 0xFFFFFFFE);
    put32(f, 68, 0xFFFFFFFE);
    for (int i = 0; i < 109; ++i) put32(f, 76 + 4 * i, i == 0 ? 1 : 0xFFFFFFFF);
    std::size_t fat = 4096 * 2;
    // One entry per sector: the directory chain ends, the FAT sector is marked as such, and the
    // stream's chain ends after its one sector.
    put32(f, fat + 0, 0xFFFFFFFE);
    put32(f, fat + 4, 0xFFFFFFFD);
    put32(f, fat + 8, 0xFFFFFFFE);
    std::size_t dir = 4096;
    put16(f, dir + 64, 2);
    f[dir + 66] = 5;
    put32(f, dir + 68, 0xFFFFFFFF);
    put32(f, dir + 72, 0xFFFFFFFF);
    put32(f, dir + 76, 1);
    put32(f, dir + 116, 0xFFFFFFFE);
    std::size_t e = dir + 128;
    put16(f, e, 'S');
    put16(f, e + 64, 4);
    f[e + 66] = 2;
    put32(f, e + 68, 0xFFFFFFFF);
    put32(f, e + 72, 0xFFFFFFFF);
    put32(f, e + 116, 2);
    // 5000 is above the 4096 cutoff, so the stream is read from regular sectors, and it is also
    // more than its one sector holds.
    put32(f, e + 120, 5000);
    std::fill(f.begin() + 3 * 4096, f.end(), 'x');
    auto file = open_compound_file(f);
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->sector_size, 4096u);
    auto s = read_compound_stream(*file, "S");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, std::string(4096, 'x'));  // the chain ends after one sector
}

TEST(CompoundFile, LoopingChainsStopAtTheStepLimit) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    CompoundFile f = *file;
    // Sector 0 points to itself.
    f.fat[0] = 0;
    // The number of sectors after the header: 12288 / 512 - 1 = 23. A chain without a loop cannot
    // be longer than that, and the loop here is cut off at 23 * 512 = 11776 bytes.
    const std::uint64_t limit = bytes.size() / 512 - 1;
    EXPECT_EQ(read_sector_chain(f, 0, std::nullopt).size(), limit * 512);
    EXPECT_EQ(read_sector_chain(f, 0, 700).size(), 700u);
    EXPECT_EQ(read_sector_chain(f, 0xFFFFFFFE, std::nullopt), "");
    // A sector past the end of the file ends the chain.
    EXPECT_EQ(read_sector_chain(f, 100000, std::nullopt), "");
}

TEST(CompoundFile, OneSectorFileReadsAtMostOneSector) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    CompoundFile f = *file;
    // Keeps the header and one sector, so the step limit is 1024 / 512 - 1 = 1, although sector 0
    // still links to itself.
    std::string small = bytes.substr(0, 1024);
    f.data = small;
    f.fat = {0};
    EXPECT_EQ(read_sector_chain(f, 0, std::nullopt).size(), 512u);
}

TEST(CompoundFile, LoopingDifatDoesNotGrowTheFatBeyondTheFile) {
    // A DIFAT sector that names itself as the next DIFAT sector and lists the
    // FAT sector again in every slot.
    CfbBuilder b;
    std::string bytes = sample_file(b);
    std::uint32_t fat_sector;
    {
        auto file = open_compound_file(bytes);
        ASSERT_TRUE(file.ok());
    }
    fat_sector = kelo::test::CfbBuilder::kFree;
    // Reads the 109 header slots as little-endian numbers to find the FAT sector; the sample has
    // one slot in use, holding 22. The casts to unsigned char keep bytes of 0x80 and above from
    // being sign-extended.
    for (int i = 0; i < 109; ++i) {
        std::uint32_t v = static_cast<unsigned char>(bytes[76 + 4 * i]) |
                          (static_cast<unsigned char>(bytes[77 + 4 * i]) << 8) |
                          (static_cast<unsigned char>(bytes[78 + 4 * i]) << 16) |
                          (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[79 + 4 * i])) << 24);
        if (v != 0xFFFFFFFF) fat_sector = v;
    }
    // The number the new sector will have, worked out before it is appended: 12288 / 512 - 1 = 23.
    std::uint32_t difat = static_cast<std::uint32_t>(bytes.size() / 512 - 1);
    std::string sector(512, '\0');
    for (int k = 0; k < 127; ++k) put32(sector, 4 * k, fat_sector);
    put32(sector, 508, difat);
    bytes += sector;
    put32(bytes, 68, difat);
    for (int i = 0; i < 109; ++i) put32(bytes, 76 + 4 * i, fat_sector);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok()) << file.error();
    // Taking in the same FAT sector over and over would add 128 entries each time; the bound here
    // is 12800 / 512 = 25 entries.
    EXPECT_LE(file->fat.size(), bytes.size() / 512);
    EXPECT_EQ(*read_compound_stream(*file, "Small"), "abc");
}

TEST(CompoundFile, MiniChainsAreBoundedByTheMiniStream) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    CompoundFile f = *file;
    // "Small" lives in mini sector 64 (after the 4095-byte stream's 64 sectors);
    // make it point to itself and claim 4000 bytes.
    for (auto& e : f.entries)
        if (e.name == "Small") e.size = 4000;
    std::uint32_t start = 0;
    for (auto& e : f.entries)
        if (e.name == "Small") start = e.start_sector;
    f.mini_fat[start] = start;
    f.mini_stream.resize((start + 1) * 64);
    auto s = read_compound_stream(f, "Small");
    ASSERT_TRUE(s.ok());
    EXPECT_LE(s->size(), f.mini_stream.size());
    EXPECT_EQ(s->substr(0, 3), "abc");

    // A mini sector past the end of the mini stream ends the read.
    f.mini_stream.resize(start * 64 + 10);
    // Mini sector 64 now has 10 of its 64 bytes left, and a partial mini sector adds nothing to
    // the result.
    EXPECT_EQ(*read_compound_stream(f, "Small"), "");
    // An empty mini FAT reads small streams as empty.
    f.mini_fat.clear();
    EXPECT_EQ(*read_compound_stream(f, "1Table"), "");
}

TEST(CompoundFile, DirectoryWalk) {
    CfbBuilder b;
    b.streams = {{"A", "1", true}, {"B", "2", true}, {"C", "3", true}};
    std::string bytes = b.build();
    // Record 2 (B) and record 1 (A) point at each other; record 3 (C) is a
    // storage, so it is not listed; the name length of A is 70.
    put32(bytes, b.record_offset(2) + 68, 1);
    bytes[b.record_offset(3) + 66] = 1;
    put16(bytes, b.record_offset(1) + 64, 70);
    // The size's high half is ignored.
    put32(bytes, b.record_offset(2) + 124, 1);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    // The walk lists A and B once each, although B's left link leads back to A. A's name stays "A"
    // despite the length of 70, since the first zero unit ends it.
    ASSERT_EQ(file->entries.size(), 2u);
    EXPECT_EQ(file->entries[0].name, "A");
    EXPECT_EQ(file->entries[1].name, "B");
    EXPECT_EQ(file->entries[1].size, 1u);

    // Names: at most 32 units, or length / 2 rounded down; stop at a zero unit.
    std::vector<std::string> records(1, std::string(128, '\0'));
    // Fills all 32 units, a to z and then a to f, leaving no zero unit, so the length field alone
    // decides where the name ends.
    for (int i = 0; i < 32; ++i) put16(records[0], 2 * i, 'a' + (i % 26));
    records[0][66] = 2;
    put32(records[0], 68, 0xFFFFFFFF);
    put32(records[0], 72, 0xFFFFFFFF);
    // 70 / 2 = 35 is capped at 32, and 9 / 2 rounds down to 4.
    for (auto [len, expected] : std::vector<std::pair<int, std::size_t>>{{70, 32}, {9, 4}, {0, 0}}) {
        put16(records[0], 64, static_cast<std::uint16_t>(len));
        std::vector<std::string_view> views{records[0]};
        auto entries = parse_compound_directory(views, 1, 0);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name.size(), expected) << len;
    }
    // Unpaired surrogate.
    put16(records[0], 0, 0xD800);
    put16(records[0], 2, 'x');
    // Length 6 means three units: the lone surrogate, 'x', and the 'c' left from the earlier fill.
    // The surrogate comes out as U+FFFD, the bytes EF BF BD.
    put16(records[0], 64, 6);
    std::vector<std::string_view> views{records[0]};
    EXPECT_EQ(parse_compound_directory(views, 1, 0)[0].name, "\xEF\xBF\xBDxc");
}

TEST(CompoundFile, RootWithoutMiniStream) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    // Offset 116 is a record's start sector, which for the root is where the mini stream begins.
    // Without it the file still opens, and small streams read as empty instead of failing.
    put32(bytes, b.record_offset(0) + 116, 0xFFFFFFFE);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(file->mini_stream.empty());
    EXPECT_EQ(*read_compound_stream(*file, "Small"), "");
}

TEST(CompoundFile, LegacySentences) {
    EXPECT_EQ(legacy_format_message(),
              "This is a legacy PowerPoint 97-2003 presentation (.ppt); its text cannot be extracted directly. Ask "
              "the user to save it as .pptx or PDF, then Read that file.");
}

TEST(CompoundFile, SharedReadsMatchCopiedReads) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    for (const char* name : {"WordDocument", "1Table", "Small", "Empty", "Missing"}) {
        auto copied = read_compound_stream(*file, name);
        auto shared = read_compound_stream_shared(*file, name);
        ASSERT_EQ(copied.ok(), shared.ok()) << name;
        if (copied.ok()) {
            EXPECT_EQ(shared->bytes(), *copied) << name;
        }
    }
    // A chain that is not in order is copied, with the same bytes.
    CompoundFile f = *file;
    auto wd = *find_compound_entry(f.entries, "WordDocument");
    // Ends the chain after one sector, so 512 of the declared 5000 bytes are left.
    f.fat[wd.start_sector] = 0xFFFFFFFE;
    auto shared = read_compound_stream_shared(f, "WordDocument");
    ASSERT_TRUE(shared.ok());
    EXPECT_FALSE(shared->is_borrowed);
    EXPECT_EQ(shared->bytes(), *read_compound_stream(f, "WordDocument"));
    EXPECT_EQ(shared->bytes().size(), 512u);
}

TEST(CompoundFile, DeclaredSizesDoNotDecideHowMuchIsRead) {
    CfbBuilder b;
    std::string bytes = sample_file(b);
    put32(bytes, b.record_offset(1) + 120, 0xFFFFFFFF);  // WordDocument claims 4 GiB
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    auto s = read_compound_stream(*file, "WordDocument");
    ASSERT_TRUE(s.ok());
    // The chain's ten sectors hold 5120 bytes, so up to 120 bytes of padding may follow the data.
    EXPECT_EQ(s->substr(0, 5000), std::string(5000, 'w'));
    EXPECT_LE(s->size(), bytes.size());
    auto shared = read_compound_stream_shared(*file, "WordDocument");
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(shared->bytes(), *s);
}

TEST(CompoundFile, SegmentedReadsMatchCopiedReads) {
    std::string varied;
    // A period of 251 makes the sectors differ: the second starts with 512 % 251 = 10 and the
    // third with 20, so sectors read in the wrong order show up.
    for (int i = 0; i < 5000; ++i) varied.push_back(static_cast<char>(i % 251));
    CfbBuilder b;
    b.streams = {{"WordDocument", varied, false}, {"Small", "abc", true}, {"Empty", "", false}};
    std::string bytes = b.build();
    auto file = open_compound_file(bytes);
    ASSERT_TRUE(file.ok());
    auto joined = [](const SegmentedBytes& s) {
        std::string out(s.size(), '\0');
        s.copy_to(0, out.size(), out.data());
        return out;
    };
    for (const char* name : {"WordDocument", "Small", "Empty", "Missing"}) {
        auto copied = read_compound_stream(*file, name);
        auto segments = read_compound_stream_segments(*file, name);
        ASSERT_EQ(copied.ok(), segments.ok()) << name;
        if (copied.ok()) {
            EXPECT_EQ(joined(segments->bytes()), *copied) << name;
        }
    }
    EXPECT_TRUE(read_compound_stream_segments(*file, "WordDocument")->bytes().contiguous());

    // A chain out of order (first, third, second, fourth, ...) is read as
    // views of the runs it visits, with the bytes a copy gives.
    CompoundFile f = *file;
    const std::uint32_t s0 = find_compound_entry(f.entries, "WordDocument")->start_sector;
    // The visiting order becomes s0, s0 + 2, s0 + 1, s0 + 3 and onward, which breaks the stream
    // into four runs of adjacent sectors.
    f.fat[s0] = s0 + 2;
    f.fat[s0 + 2] = s0 + 1;
    f.fat[s0 + 1] = s0 + 3;
    auto copied = read_compound_stream(f, "WordDocument");
    auto segments = read_compound_stream_segments(f, "WordDocument");
    ASSERT_TRUE(segments.ok());
    EXPECT_TRUE(segments->is_borrowed);
    EXPECT_FALSE(segments->bytes().contiguous());
    EXPECT_EQ(joined(segments->bytes()), *copied);
    // The second 512 bytes now come from the stream's third sector, which holds bytes 1024 to
    // 1535.
    EXPECT_EQ(copied->substr(512, 512), varied.substr(1024, 512));

    // A size claimed past the file reads what the chain holds, as a copy does.
    put32(bytes, b.record_offset(1) + 120, 0xFFFFFFFF);
    auto claimed = open_compound_file(bytes);
    ASSERT_TRUE(claimed.ok());
    EXPECT_EQ(joined(read_compound_stream_segments(*claimed, "WordDocument")->bytes()),
              *read_compound_stream(*claimed, "WordDocument"));
}
