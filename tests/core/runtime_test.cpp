/*
 * Covers the runtime's ways of running work: a blocking call that hands back a value or an error,
 * spawned tasks, and a serial queue. An exception thrown in a job becomes an error text with the
 * task's number and, if it has one, the quoted message; for a queue job, which has no caller to
 * answer, it goes to the log. The concurrency tests hold jobs on promises or flags, so that what
 * they check does not depend on timing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.h"
#include "support/log.h"
#include "tests/core/wait.h"

using namespace kelo;

TEST(Runtime, BlockingJobOutcomes) {
    auto ok = rt::run_blocking([] { return 42; });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok.value, 42);

    auto text_panic = rt::run_blocking([]() -> int { throw std::runtime_error("boom \"x\"\n\tdone"); });
    ASSERT_TRUE(text_panic.error);
    // The expected text takes its number from the error itself, as numbers are handed out while
    // the tests run. The message is quoted with its quotes, newline and tab escaped.
    EXPECT_EQ(text_panic.error->text(),
              fmt::format("task {} panicked with message \"boom \\\"x\\\"\\n\\tdone\"", text_panic.error->task_id));

    // An int carries no what() text, so the error ends after "panicked".
    auto other_panic = rt::run_blocking([]() -> int { throw 7; });
    ASSERT_TRUE(other_panic.error);
    EXPECT_EQ(other_panic.error->text(), fmt::format("task {} panicked", other_panic.error->task_id));

    // The pool survives a panic.
    auto again = rt::run_blocking([] { return std::string("fine"); });
    EXPECT_EQ(*again.value, "fine");
}

TEST(Runtime, FlattenKeepsJobErrorsAndTurnsPanicsIntoText) {
    auto job_error = rt::run_blocking_result([]() -> Result<int> { return err("nope"); });
    EXPECT_EQ(job_error.error(), "nope");
    auto panic = rt::run_blocking_result([]() -> Result<int> { throw std::logic_error("bad"); });
    // Only part of the text is matched, because the task number before it is not known here.
    EXPECT_NE(panic.error().find("panicked with message \"bad\""), std::string::npos);
}

TEST(Runtime, TaskNumbersArePositiveAndDistinct) {
    const auto a = rt::next_task_id();
    const auto b = rt::next_task_id();
    EXPECT_GT(a, 0u);
    EXPECT_GT(b, a);
}

TEST(Runtime, QuotedMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "\"plain\""},
        {"a\\b", "\"a\\\\b\""},
        {"\x01", "\"\\u{1}\""},
        {"e\xcc\x81", "\"e\\u{301}\""},  // a combining accent
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\r", "\"\\r\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rt::quote_debug(in), out);
    // The length is given because a plain C string would end at the zero byte.
    EXPECT_EQ(rt::quote_debug(std::string_view("a\0b", 3)), "\"a\\0b\"");
}

TEST(Runtime, SpawnedTasksRunConcurrently) {
    // Both are static because a task may still be reading release after the test has returned.
    static std::atomic<int> started{0};
    static std::atomic<bool> release{false};
    // No task ends before release is set, so the count reaches 4 only if all four run at once;
    // with fewer at a time the test would hang here.
    for (int i = 0; i < 4; ++i)
        rt::spawn_task([] {
            started++;
            while (!release.load()) std::this_thread::yield();
        });
    while (started.load() < 4) std::this_thread::yield();
    release = true;
    SUCCEED();
}

// A serial queue's jobs run one at a time in the order they were posted,
// also when one throws (it is logged as a task's exception is); each job's
// captures are let go before the queue is idle, and a queue that went idle
// takes jobs again.
TEST(Runtime, SerialQueueRunsItsJobsOneAtATimeInOrder) {
    rt::SerialQueue queue;
    log::ScopedCapture cap;
    std::mutex mu;
    std::vector<int> ran;
    std::atomic<int> running{0}, most_at_once{0};
    const auto job = [&](int n) {
        return [&, n] {
            const int now = ++running;
            if (now > most_at_once) most_at_once = now;
            {
                std::lock_guard<std::mutex> lock(mu);
                ran.push_back(n);
            }
            --running;
        };
    };
    std::promise<void> go;
    auto held = go.get_future().share();
    // This job keeps the queue busy until go is set, so the checks below see all the later jobs
    // still waiting.
    queue.post([held] { EXPECT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready); });
    for (int n = 1; n <= 3; ++n) queue.post(job(n));
    queue.post([] { throw std::runtime_error("bad"); });
    for (int n = 4; n <= 6; ++n) queue.post(job(n));
    // 1 held + 3 + 1 that throws + 3 = 8; the held job counts whether or not it has begun.
    EXPECT_EQ(queue.pending(), 8u);
    // A zero timeout makes this a plain check that the queue is not idle.
    EXPECT_FALSE(queue.wait_idle(std::chrono::milliseconds(0)));
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(ran.empty());
    }
    go.set_value();
    ASSERT_TRUE(queue.wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(most_at_once.load(), 1);
    EXPECT_EQ(queue.pending(), 0u);
    bool logged = false;
    for (const auto& r : cap.records())
        logged |= r.level == log::Level::Error && r.message.find(" panicked with message \"bad\"") != std::string::npos;
    EXPECT_TRUE(logged);

    // What a job held is let go before the queue is idle.
    std::weak_ptr<int> watch;
    {
        // The block ends the test's own share, so after it only the posted job can keep the int
        // alive.
        auto held_again = std::make_shared<int>(1);
        watch = held_again;
        queue.post([held_again] {});
    }
    queue.post(job(7));
    ASSERT_TRUE(queue.wait_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ran.back(), 7);
}

// A wait for a queue waits for the jobs posted before it, and not for one
// posted while it waits: it answers once the held job before it has ended,
// while the later one is still held.
TEST(Runtime, SerialQueueWaitsForTheJobsPostedBeforeTheWait) {
    rt::SerialQueue queue;
    std::promise<void> go_first, go_later;
    const auto job = [](std::shared_future<void> go) {
        return [go] { EXPECT_EQ(go.wait_for(std::chrono::seconds(60)), std::future_status::ready); };
    };
    queue.post(job(go_first.get_future().share()));
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> returned{false};
    std::promise<bool> answer;
    std::thread waiting([&] {
        // The thread's id is stored first, so the test can tell when this thread has gone to sleep
        // in wait_idle.
        waiter = ::gettid();
        answer.set_value(queue.wait_idle(std::chrono::seconds(60)));
        returned = true;
    });
    ASSERT_TRUE(kelo::testing::wait_until([&] { return waiter != 0; }, std::chrono::seconds(60)));
    // The later job must be posted after the wait has begun, so the test goes on only once the
    // waiter sleeps, or has returned too early.
    EXPECT_TRUE(kelo::testing::wait_until_asleep(waiter, [&] { return returned.load(); }));
    EXPECT_FALSE(returned) << "the wait answered while the job posted before it was held";
    queue.post(job(go_later.get_future().share()));
    go_first.set_value();
    auto waited = answer.get_future();
    // 120 s is longer than the waiter's own 60 s, so a wait that times out still arrives here, as
    // false, and is told apart from one that never answers.
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the wait never answered";
    EXPECT_TRUE(waited.get()) << "the wait waited for the job posted after it began";
    // The one left is the later job, still held by go_later.
    EXPECT_EQ(queue.pending(), 1u);
    go_later.set_value();
    waiting.join();
    EXPECT_TRUE(queue.wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(queue.pending(), 0u);
}
