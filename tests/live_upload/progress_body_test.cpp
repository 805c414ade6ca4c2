/*
 * Runs ProgressBody over real files and checks what it hands out: data pieces of at most 65536
 * bytes, a progress event at each 262144 bytes and at the end, and the error when the file does
 * not match the announced length. The tests go through drain(), which pulls pieces until the body
 * ends or fails and records them beside the events sent to its callback.
 */
#include <gtest/gtest.h>
#include <fcntl.h>

#include <fstream>
#include <vector>

#include "../core/test_app.h"
#include "live_upload/progress_body.h"
#include "support/log.h"

namespace kelo::live_upload {
namespace {

using Kind = ProgressBody::Piece::Kind;

struct Drained {
    std::vector<std::size_t> chunks;
    std::vector<std::uint64_t> events;  // "sent" of each event
    std::string data;
    std::string error;
};

struct Fixture {
    // Must stay first: dir and path are initialized from it in declaration order.
    testing::TempDir scratch;
    std::string dir = scratch.path();
    std::string path = dir + "/material.bin";

    file_ops::UniqueFd file_of(std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
        // The temporary stream is destroyed at the end of this statement, which flushes the bytes
        // before the file is opened for reading.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return file_ops::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
};

// Drains a body, recording its chunks and events (payloads checked on the way).
Drained drain(file_ops::UniqueFd fd, std::uint64_t total, bool fail_emits = false) {
    Drained run;
    ProgressBody body(
        [&](const Value& payload) -> Status {
            // The payload's own "sent" is put into the expected value, so this comparison checks
            // the other members and that there are no extra ones. The tests check the recorded
            // numbers themselves.
            EXPECT_EQ(payload.dump(), Value({{"session_id", "s-1"},
                                             {"path", "the \"path\""},
                                             {"sent", payload["sent"]},
                                             {"total", total}})
                                          .dump());
            // Recorded before the simulated failure, so refused events are counted too.
            run.events.push_back(payload["sent"].get<std::uint64_t>());
            if (fail_emits) return err("the web view is gone");
            return {};
        },
        "s-1", "the \"path\"", std::move(fd), total);
    // The bound keeps a body that never ends from hanging the test; the largest file here needs
    // 1600 pieces.
    for (int guard = 0; guard < 100000; ++guard) {
        auto piece = body.next();
        if (piece.kind == Kind::Data) {
            run.chunks.push_back(piece.data.size());
            run.data.append(piece.data);
            continue;
        }
        if (piece.kind == Kind::Error) run.error = piece.error;
        // After the end or an error, only the end.
        EXPECT_EQ(body.next().kind, Kind::End);
        EXPECT_EQ(body.next().kind, Kind::End);
        break;
    }
    return run;
}

TEST(ProgressBody, ChunksAndEventsByFileSize) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> chunks;
        std::vector<std::uint64_t> events;
    };
    // 300000 bytes are four full chunks, 262144 in all, and a rest of 37856, with an event at the
    // threshold and one at the end. When the size is an exact multiple, the threshold and the end
    // share one event. An empty file gives neither chunk nor event.
    const Case cases[] = {
        {300000, {65536, 65536, 65536, 65536, 37856}, {262144, 300000}},
        {262144, {65536, 65536, 65536, 65536}, {262144}},
        {524288, std::vector<std::size_t>(8, 65536), {262144, 524288}},
        {1, {1}, {1}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        Drained run = drain(f.file_of(c.size), c.size);
        EXPECT_EQ(run.chunks, c.chunks) << c.size;
        EXPECT_EQ(run.events, c.events) << c.size;
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.data.size(), c.size);
    }
}

TEST(ProgressBody, AHundredMebibytesGiveFourHundredEvents) {
    Fixture f;
    Drained run = drain(f.file_of(104857600), 104857600);
    // 104857600 is 400 * 262144, so the last threshold is also the end and no 401st event follows.
    ASSERT_EQ(run.events.size(), 400u);
    EXPECT_EQ(run.events.back(), 104857600u);
    EXPECT_EQ(run.chunks.size(), 1600u);
}

TEST(ProgressBody, AFileThatNoLongerHasTheAnnouncedLengthFails) {
    struct Case {
        std::size_t actual;
        std::uint64_t announced;
        std::string error;
        std::size_t bytes_given;
    };
    // A file that grew is cut at the announced length, so the extra bytes are not handed on. A
    // file that shrank gives all it has before the error. In neither case does an event report the
    // full total.
    const Case cases[] = {
        {300010, 300000, "the file grew while it was sent: more than the 300000 bytes announced", 300000},
        {11, 1, "the file grew while it was sent: more than the 1 bytes announced", 1},
        {299990, 300000, "the file shrank while it was sent: 299990 of 300000 bytes", 299990},
    };
    for (const auto& c : cases) {
        Fixture f;
        Drained run = drain(f.file_of(c.actual), c.announced);
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.data.size(), c.bytes_given);
        // No event for the failed step: only the threshold event came.
        EXPECT_EQ(run.events, c.announced >= 262144 ? std::vector<std::uint64_t>{262144} : std::vector<std::uint64_t>{});
    }
}

TEST(ProgressBody, AFailedReadEndsTheBodyWithoutAnEvent) {
    Fixture f;
    // A directory can be opened read-only but not read, which gives a valid descriptor whose first
    // read fails.
    Drained run = drain(file_ops::UniqueFd(::open(f.dir.c_str(), O_RDONLY | O_DIRECTORY)), 100);
    EXPECT_EQ(run.error, "Is a directory (os error 21)");
    EXPECT_TRUE(run.chunks.empty());
    EXPECT_TRUE(run.events.empty());
}

TEST(ProgressBody, FailedEmissionsAreLoggedAndTheChunksFlowOn) {
    log::ScopedCapture capture;
    Fixture f;
    Drained run = drain(f.file_of(600000), 600000, true);
    // Two thresholds and the end make three events. All three are refused, yet the body still
    // delivers every byte and logs one warning for each.
    EXPECT_EQ(run.events, (std::vector<std::uint64_t>{262144, 524288, 600000}));
    EXPECT_EQ(run.data.size(), 600000u);
    std::size_t warned = 0;
    for (const auto& r : capture.records()) {
        if (r.message != "[live-upload] progress emit failed: the web view is gone") continue;
        EXPECT_EQ(r.level, log::Level::Warn);
        EXPECT_EQ(r.target, "kelo_agent_desktop_lib::live_upload");
        ++warned;
    }
    EXPECT_EQ(warned, 3u);
}

}  // namespace
}  // namespace kelo::live_upload
