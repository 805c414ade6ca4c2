// Reliability: concurrent writers and readers, and writers killed mid-write.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <random>
#include <thread>

#include "fixture.h"

namespace kelo::test {
namespace {

// Both builders below write this many sessions and check_snapshot expects the same number, so a
// lost or doubled session shows up.
constexpr int kSessions = 12;

// Puts v in the document and in all its sessions, so one write leaves one number everywhere and a
// mix of two writes can be recognised.
std::string snapshot_of(std::int64_t v) {
    nlohmann::json sessions = nlohmann::json::array();
    for (int k = 0; k < kSessions; ++k)
        sessions.push_back({{"id", fmt::format("s{}", k)}, {"v", v}, {"messages", {v}}, {"pad", std::string(300, 'p')}});
    return nlohmann::json{{"state", {{"sessions", sessions}, {"activeSessionId", "s0"}}}, {"version", v}}.dump();
}

// Upserts all the sessions, not a few: after a partial delta, sessions of different versions would
// be correct and check_snapshot could not tell that from a torn write. Ids run from s11 down to
// s0, the reverse of snapshot_of.
std::string delta_of(std::int64_t v) {
    nlohmann::json upserts = nlohmann::json::array(), order = nlohmann::json::array();
    for (int k = kSessions - 1; k >= 0; --k) {
        upserts.push_back({{"id", fmt::format("s{}", k)}, {"v", v}, {"messages", {v}}});
        order.push_back(fmt::format("s{}", k));
    }
    return nlohmann::json{{"upserts", upserts},
                          {"deletedIds", nlohmann::json::array()},
                          {"order", order},
                          {"meta", {{"activeSessionId", "s1"}, {"autoAccept", true}, {"version", v}}}}
        .dump();
}

// "" when the loaded text is one committed snapshot, else what is wrong.
std::string check_snapshot(const std::string& text) {
    // An account that has not been written yet loads as an empty array, which is a valid state
    // here.
    if (text == "[]") return "";
    // With exceptions off, bad text gives a discarded value. A throw would end the process when
    // this runs on a worker thread.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return "not JSON";
    const auto version = doc["version"];
    const auto& sessions = doc["state"]["sessions"];
    if (!sessions.is_array() || sessions.size() != kSessions) return "session count " + std::to_string(sessions.size());
    for (const auto& s : sessions)
        if (s["v"] != version) return "mixed versions: " + s.dump() + " in version " + version.dump();
    return "";
}

using Stress = StateTest;

TEST_F(Stress, EightThreadsMixingWritesReadsAndSwitches) {
    // Shared by the writers, so no two writes carry the same version and sessions from different
    // writes cannot look alike.
    std::atomic<std::int64_t> next_version{1};
    std::atomic<int> loads{0};
    std::mutex mu;
    std::vector<std::string> problems;
    auto note = [&](std::string p) {
        std::lock_guard<std::mutex> lock(mu);
        problems.push_back(std::move(p));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it; the rest may be captured by reference
        // since the threads are joined before those locals end.
        threads.emplace_back([&, t] {
            // Fixed seeds give a thread the same draws in each run; how the threads interleave
            // still varies.
            std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
            for (int i = 0; i < 40; ++i) {
                // Of the ten values, 0 to 2 save, 3 to 5 apply a delta, 6 to 8 load and 9 switches
                // the account under the other threads.
                const int what = static_cast<int>(rng() % 10);
                if (what < 3) {
                    auto r = state::save_sessions(h, snapshot_of(next_version++));
                    if (!r) note("save: " + r.error());
                } else if (what < 6) {
                    auto r = state::save_sessions_delta(h, delta_of(next_version++));
                    if (!r) note("delta: " + r.error());
                } else if (what < 9) {
                    auto r = state::load_sessions(h);
                    if (!r) {
                        note("load: " + r.error());
                        continue;
                    }
                    ++loads;
                    if (auto p = check_snapshot(r->get<std::string>()); !p.empty()) note("load: " + p);
                } else {
                    auto r = state::set_active_account(h, (rng() % 2) ? "user-a" : "user-b");
                    if (!r) note("switch: " + r.error());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // After the joins the list can be read without the lock. front() is evaluated only when the
    // check fails, so never on an empty list.
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
    // Without this the test could pass having checked no snapshot at all.
    EXPECT_GT(loads.load(), 0);
}

int kill_rounds() {
    // Text that is not a number reads as 0 and is raised to 1, so at least one round runs.
    if (const char* v = std::getenv("KELO_KILL_ROUNDS")) return std::max(1, std::atoi(v));
    return 30;
}

// A child loops full saves and deltas; it is killed at random moments. After
// each kill the store is intact and holds exactly one committed snapshot.
TEST_F(Stress, KilledWriterLeavesOneCommittedSnapshot) {
    const std::string account = state::account_key_for_user("killed");
    ASSERT_TRUE(state::set_active_account(h, "killed").ok());
    std::mt19937 rng(12345);
    std::int64_t base = 1;
    for (int round = 0; round < kill_rounds(); ++round) {
        // Rounds start at 1, 1000001, 2000001 and so on, which keeps their versions apart as long
        // as a child makes fewer than a million writes. The start is odd, so the first write of a
        // round is a delta, in round 0 onto an empty store.
        const std::int64_t start = base;
        base += 1000000;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must never leave this block, or it would run the rest of the test as a second
        // process. Its loop has no exit but the kill.
        if (pid == 0) {
            log::clear_sinks();
            ::close(ready[0]);
            for (std::int64_t v = start;; ++v) {
                auto st = (v % 2 == 0) ? state::save_sessions_job(h, snapshot_of(v))
                                       : state::apply_sessions_delta(h, delta_of(v));
                // A failed assertion in the child would not reach the parent's test result, so the
                // error travels through a file.
                if (!st && v == start) write_file(home / "child-error.txt", st.error());
                if (v == start) {
                    // The first write of this round is in; the kill may come now.
                    (void)!::write(ready[1], "r", 1);
                    ::close(ready[1]);
                }
            }
        }
        ::close(ready[1]);
        // Blocks until the first write has returned. The parent has closed its own write end, so
        // if the child dies early the read sees end of file and does not hang.
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        // Between 0 and 29999 microseconds, so the kill lands at varying points of a write.
        const auto pause = std::chrono::microseconds(rng() % 30000);
        std::this_thread::sleep_for(pause);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Confirms that the child was ended by a signal and did not exit by itself.
        ASSERT_TRUE(WIFSIGNALED(status));
        if (fs::exists(home / "child-error.txt")) ADD_FAILURE() << "writer failed: " << read_file(home / "child-error.txt");

        EXPECT_EQ(sql(account_db(account), "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << round;
        auto text = state::read_sessions_snapshot(h);
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(check_snapshot(*text), "") << "round " << round;
        // check_snapshot accepts "[]", but by now a write has returned, so an empty store would
        // mean that committed data was lost.
        EXPECT_NE(*text, "[]");
    }
}

}  // namespace
}  // namespace kelo::test
