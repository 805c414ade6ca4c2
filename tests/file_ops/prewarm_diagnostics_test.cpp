/*
 * Checks how a file is prewarmed, how its metadata is put into words for the log, and how
 * attribute bits are derived from a real file system. The prewarm tests run on a fake clock, so
 * retries take no real time and each wait can be counted or used to change the file. A log capture
 * stands beside it, because the records written are part of the expected behaviour, as is their
 * absence. Ages and attribute texts are also tested with values made by hand, which need no
 * matching file on disk.
 */
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "agent_tools/agent_commands.h"
#include "file_ops/clock.h"
#include "file_ops/diagnostics.h"
#include "file_ops/metadata.h"
#include "support/log.h"
#include "tests/file_ops/fs_fixture.h"

namespace kelo::testing {
namespace {

using namespace file_ops;

// FileTime counts steps of 100 nanoseconds, so ten million of them make one second.
constexpr FileTime kSecond = 10000000;

// A clock that stands still and records the waits asked of it; each wait may
// run an action first (the world changing while the caller sleeps).
class FakeClock : public Clock {
public:
    FileTime now() override { return now_; }
    // The wait is recorded before the action runs, so the action gets a count that starts at 1.
    // Time itself does not move on: a test that needs another time sets now_.
    void sleep(std::chrono::milliseconds d) override {
        waits.push_back(d);
        if (on_sleep) on_sleep(waits.size());
    }
    FileTime now_ = 1800000000 * kSecond;
    std::vector<std::chrono::milliseconds> waits;
    std::function<void(std::size_t)> on_sleep;
};

class Prewarm : public TempDirTest {
protected:
    // The order of these members matters: the clock must exist before it is installed and must
    // outlive the installation, and members are destroyed in reverse order.
    FakeClock clock;
    ScopedClock installed{clock};
    log::ScopedCapture capture;
};

TEST_F(Prewarm, ContentAtOnceIsReadWithoutARecord) {
    put(at("f"), std::string(10, 'x'));
    auto r = agent::prewarm_file(at("f"), 10);  // exactly maxBytes is read
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Value(10));
    // The text form is pinned as well: a plain integer without a decimal point.
    EXPECT_EQ(r->dump(), "10");
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(Prewarm, WaitsForContentThatArrivesLate) {
    put(at("f"), "");
    // The content is written during the second wait, so the first two queries see an empty file
    // and the third sees 1000 bytes. That gives two recorded waits and "2 retry(ies)" in the
    // message.
    clock.on_sleep = [&](std::size_t n) {
        if (n == 2) put(at("f"), std::string(1000, 'y'));
    };
    auto r = agent::prewarm_file(at("f"), 1 << 20);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, Value(1000));
    ASSERT_EQ(clock.waits.size(), 2u);
    EXPECT_EQ(clock.waits[0], std::chrono::milliseconds(400));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "kelo_agent_desktop_lib::file_ops");
    EXPECT_EQ(records[0].message, "[file-ops] prewarm: file became non-empty after 2 retry(ies): " + at("f"));
}

TEST_F(Prewarm, StaysEmptyAfterSixQueries) {
    put(at("f"), "");
    // With the clock at zero both ages read "in-future", which makes the whole message predictable
    // although the file's real times differ on each run.
    clock.now_ = 0;  // every file time lies after it
    auto r = agent::prewarm_file(at("f"), 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "file is empty: " + at("f"));
    // Six queries have five waits between them; there is no wait after the last one.
    EXPECT_EQ(clock.waits.size(), 5u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "[file-ops] prewarm: file still empty after retries: " + at("f") +
                                      " (size=0B created_age=in-future modified_age=in-future attrs=0x20[])");
}

TEST_F(Prewarm, LargerThanMaxIsOnlyMeasuredAndAReadFailureIsReported) {
    // A folder reports a size but cannot be read: it shows whether a read happened.
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    ASSERT_GT(size, 0u);
    // The limit is one byte below the reported size. Reading a folder would fail, so success here
    // proves that only the size was taken.
    auto measured = agent::prewarm_file(dir.string(), size - 1);
    ASSERT_TRUE(measured.ok());
    EXPECT_EQ(*measured, Value(size));
    // Zero is an ordinary limit that a non-empty item exceeds, not a way to ask for no limit.
    measured = agent::prewarm_file(dir.string(), 0);
    ASSERT_TRUE(measured.ok());
    EXPECT_TRUE(capture.records().empty());

    // A limit equal to the size lets the read go ahead, and the system then refuses it for a
    // folder.
    auto read = agent::prewarm_file(dir.string(), size);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Is a directory (os error 21)");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The metadata in the middle varies from run to run, so just the beginning and the error text
    // are compared.
    EXPECT_EQ(records[0].message.rfind("[file-ops] prewarm: read failed (cloud file unavailable?): " + dir.string() +
                                           " (size=",
                                       0),
              0u);
    EXPECT_NE(records[0].message.find("): Is a directory (os error 21)"), std::string::npos);
}

// Only an existing but empty file is worth waiting for; a failed query is returned at once,
// without a wait or a record.
TEST_F(Prewarm, MissingFileFailsAtOnceWithoutARecord) {
    auto r = agent::prewarm_file(at("missing"), 100);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_TRUE(capture.records().empty());
}

TEST(FileAge, Forms) {
    // One step past now is already "in-future", while one step before it rounds to "0.0s". A
    // quarter of a second is 2,500,000 steps, or 0.25, exactly between 0.2 and 0.3, and goes to
    // 0.2; 0.75 goes to 0.8.
    const FileTime now = 1800000000 * kSecond;
    const std::pair<std::optional<FileTime>, std::string> cases[] = {
        {std::nullopt, "unknown"},
        {now, "0.0s"},
        {now + 1, "in-future"},
        {now - 125 * kSecond / 10, "12.5s"},
        {now - 86400 * kSecond, "86400.0s"},
        {now - kSecond / 4, "0.2s"},  // a tie goes to the even digit
        {now - 3 * kSecond / 4, "0.8s"},
        {now - 49 * kSecond / 1000, "0.0s"},
        {now - 1, "0.0s"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(age_text(time, now), text);
}

TEST(Diagnostics, DescribesInjectedAttributes) {
    FakeClock clock;
    ScopedClock installed(clock);
    FileMetadata m;
    m.size = 1234;
    m.created = clock.now_ - 30 * kSecond;
    m.modified = clock.now_ + kSecond;
    // The number holds all the bits, while the brackets name just some of them: archive, read-only
    // and directory count in 0x5c1611 but get no label. Labels follow rising bit value, whatever
    // order the bits were combined in.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {kAttrArchive, "attrs=0x20[]"},
        {kAttrArchive | kAttrReparsePoint, "attrs=0x420[REPARSE_POINT]"},
        {kAttrArchive | kAttrReparsePoint | kAttrUnpinned | kAttrRecallOnDataAccess,
         "attrs=0x500420[REPARSE_POINT|UNPINNED|RECALL_ON_DATA_ACCESS]"},
        {kAttrRecallOnDataAccess | kAttrUnpinned | kAttrPinned | kAttrRecallOnOpen | kAttrOffline |
             kAttrReparsePoint | kAttrSparse | kAttrReadonly | kAttrDirectory,
         "attrs=0x5c1611[SPARSE|REPARSE_POINT|OFFLINE|RECALL_ON_OPEN|PINNED|UNPINNED|RECALL_ON_DATA_ACCESS]"},
        {0, "attrs=0x0[]"},
    };
    for (const auto& [attributes, tail] : cases) {
        m.attributes = attributes;
        EXPECT_EQ(describe_metadata(m), "size=1234B created_age=30.0s modified_age=in-future " + tail);
    }
    // The creation time is optional, and its absence must show as "unknown" rather than as an age.
    m.created.reset();
    m.attributes = kAttrArchive;
    EXPECT_EQ(describe_metadata(m), "size=1234B created_age=unknown modified_age=in-future attrs=0x20[]");
}

using Metadata = TempDirTest;

TEST_F(Metadata, AttributeBitsFromTheFileSystem) {
    put(at("plain"), "abc");
    put(at("readonly"), "abc");
    ::chmod(at("readonly").c_str(), 0444);
    {
        // Extending an empty file by truncation gives it 16 MiB of length without writing data,
        // which is what should earn the sparse bit.
        const int fd = ::open(at("sparse").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1 << 24), 0);
        ::close(fd);
    }
    fs::create_directory(at("folder"));
    fs::create_symlink("plain", at("link"));
    // The same link appears twice: followed, it has the bits of "plain"; not followed, it has the
    // reparse bit alone, without the archive bit.
    const std::tuple<std::string, bool, std::uint32_t> cases[] = {
        {"plain", true, kAttrArchive},
        {"readonly", true, kAttrArchive | kAttrReadonly},
        {"sparse", true, kAttrArchive | kAttrSparse},
        {"folder", true, kAttrDirectory},
        {"link", true, kAttrArchive},
        {"link", false, kAttrReparsePoint},
    };
    for (const auto& [name, follow, attributes] : cases) {
        auto m = query_metadata(at(name), follow);
        ASSERT_TRUE(m.ok()) << name;
        EXPECT_EQ(m->attributes, attributes) << name << " follow " << follow;
        EXPECT_TRUE(m->modified.has_value());
    }
    auto link = query_metadata(at("link"), false);
    EXPECT_TRUE(link->is_link());
    EXPECT_EQ(link->size, 5u);  // the link's own length: its target's name
}

TEST(Diagnostics, MissingPathAndTheCommand) {
    EXPECT_EQ(collect_file_diagnostics("/nonexistent/kelo-file"),
              "metadata unavailable: No such file or directory (os error 2)");
    // The explicit length keeps the NUL inside the string. A C string would end there and name "a"
    // instead, so the path is refused with a text that has no system error number.
    EXPECT_EQ(collect_file_diagnostics(std::string("a\0b", 3)),
              "metadata unavailable: file name contained an unexpected NUL byte");
    log::ScopedCapture capture;
    // The command succeeds with a null result even for a missing path; the failure appears only
    // inside the record.
    auto r = agent::log_attachment_diagnostics("/nonexistent/kelo-file", "chat drop");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "kelo_agent_desktop_lib::file_ops");
    EXPECT_EQ(records[0].message,
              "[file-ops] attachment diagnostics (chat drop): /nonexistent/kelo-file (metadata unavailable: No such "
              "file or directory (os error 2))");
}

}  // namespace
}  // namespace kelo::testing
