// The start, stop and mute handshakes and the capture thread, on the fake host.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "mic/mic.h"
#include "mic_test_util.h"
#include "support/log.h"

namespace kelo::mic {
namespace {

using namespace std::chrono_literals;
using testing::FakeHostTest;
using testing::RecordingChannel;
using testing::wait_for;
using Clock = std::chrono::steady_clock;

// Every session in a test runs on one MicState, so request ids must rise from one start to the
// next. The channel is a replaceable pointer: swapping it before a start gives that session its
// own message counts.
class Session : public FakeHostTest {
protected:
    // The channel handed over is the one the member points to at the time of the call, so a test
    // that wants fresh counts must replace it first.
    Result<Value> start(std::uint64_t id, bool muted = false, std::optional<std::string> preferred = std::nullopt) {
        return mic_native_start(state, host::ShellHandle(), channel, id, muted, std::move(preferred));
    }
    Result<Value> stop(std::uint64_t id) { return mic_native_stop(state, id); }
    // Takes the state lock because it is polled while another thread is inside start. Tests that
    // read the field directly do so when no command is running beside them.
    std::uint64_t last_request_id() {
        PoisonMutex::Guard guard(state.shared->mu);
        return state.shared->last_request_id;
    }
    // Waits for the first JSON message and returns it. It looks at attempts rather than delivered
    // texts, so the message can also be checked when the channel was closed. If none comes in time
    // it returns an empty string, and the caller's comparison fails instead of reading past the
    // end.
    std::string error_text() {
        wait_for([&] { return !channel->json_attempts().empty(); });
        auto a = channel->json_attempts();
        return a.empty() ? std::string() : a.front();
    }
    // The tests compare the whole string, so the key order, code before type, is part of what they
    // check.
    static std::string message(const std::string& code) { return "{\"code\":\"" + code + "\",\"type\":\"error\"}"; }
    // The highest possible id covers whatever session the test left behind, so its capture is told
    // to end before the base fixture is torn down. The result is dropped because there may be no
    // session left.
    void TearDown() override {
        (void)stop(~std::uint64_t{0});
        FakeHostTest::TearDown();
    }
    MicState state;
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    log::ScopedCapture logs;
};

TEST_F(Session, StartDeliversChunksAndStopAnswersOnceTheDeviceIsFree) {
    auto r = start(1);
    ASSERT_TRUE(r) << r.error();
    // Compared as text, so key order counts too. The "input-" prefix is six characters long, which
    // is why substr(6) takes the rest of the id; the log line further down uses the id whole.
    EXPECT_EQ(r->dump(),
              R"({"sampleRate":48000,"deviceName":"input-)" + input_device_id("Mic").substr(6) +
                  R"(","channels":2,"deviceLabel":"Mic","inputSelection":"default","backend":"pulseaudio","aec":false})");
    // Three chunks make the later log check meaningful: with at least three delivered, a line for
    // the second would have been written if each chunk were logged.
    ASSERT_TRUE(wait_for([&] { return channel->binary_count() >= 3; }));
    auto s = stop(1);
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->is_null());
    EXPECT_EQ(host->streams_alive(), 0);  // the stream was gone before the answer
    for (const auto& m : channel->messages()) {
        ASSERT_TRUE(std::holds_alternative<host::Bytes>(m)) << "a stop sends no error message";
        EXPECT_EQ(std::get<host::Bytes>(m).size(), 1024u);
    }
    EXPECT_TRUE(logs.contains(log::Level::Info, "[mic-native] started rate=48000 channels=2 device=" +
                                                    input_device_id("Mic") +
                                                    " selection=default backend=pulseaudio aec=false"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "[mic-native] delivered frames=1"));
    EXPECT_FALSE(logs.contains(log::Level::Info, "[mic-native] delivered frames=2"));
    EXPECT_TRUE(logs.contains(log::Level::Info, "[mic-native] capture released"));
    for (const auto& rec : logs.records()) {
        if (rec.message.find("started") != std::string::npos) {
            EXPECT_EQ(rec.target, "kelo_agent_desktop_lib::mic::capture");
        }
    }
}

TEST_F(Session, StreamOpensInTheDevicesOwnConfiguration) {
    // Each row changes rate, channel count and sample format together, so a value fixed anywhere
    // in the path shows up in at least one row.
    const StreamConfig configs[] = {{44100, 2, SampleFormat::I16}, {8000, 1, SampleFormat::U8},
                                    {96000, 6, SampleFormat::F64}, {16000, 1, SampleFormat::I24},
                                    {22050, 2, SampleFormat::U64}};
    std::uint64_t id = 1;
    for (const auto& c : configs) {
        // The device is changed only between sessions; the next start has to read the new
        // configuration.
        mic->config = c;
        auto r = start(id);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["sampleRate"], c.sample_rate);
        EXPECT_EQ((*r)["channels"], c.channels);
        ASSERT_TRUE(wait_for([&] { return channel->binary_count() >= 1; })) << format_name(c.format);
        ASSERT_TRUE(stop(id));
        // The start answer was checked above; this checks what the host was really asked to open,
        // so the two can't drift apart.
        const auto b = host->builds().back();
        EXPECT_EQ(b.sample_rate, c.sample_rate);
        EXPECT_EQ(b.channels, c.channels);
        EXPECT_EQ(b.format, c.format);
        ++id;
        // Without a new channel, the chunks of the previous format would satisfy the next wait for
        // one chunk at once.
        channel = std::make_shared<RecordingChannel>();
    }
}

// An id is accepted only if it is above the highest one seen. Here 0 is refused on a fresh state,
// 1 starts, a second 1 is refused, stop(5) ends session 1 and raises the mark to 5, and so
// start(5) is refused.
TEST_F(Session, RequestIdsAreGoodForOneStart) {
    auto r = start(0);
    EXPECT_EQ(r.error(), "native_start_cancelled");
    ASSERT_TRUE(start(1));
    // The flag is held separately because a later stop clears the active session, and the flag
    // must still be readable then.
    const auto first_stop = state.shared->active->stop_flag;
    EXPECT_EQ(start(1).error(), "native_start_cancelled");
    EXPECT_FALSE(first_stop->load());
    // A refused start must leave the running session in place, neither stopped nor replaced.
    EXPECT_EQ(state.shared->active->request_id, 1u);
    // A stop with a lower id leaves the session alone.
    EXPECT_TRUE(stop(0)->is_null());
    EXPECT_FALSE(first_stop->load());
    // A stop ahead of its start makes the start stale.
    ASSERT_TRUE(stop(5));
    EXPECT_TRUE(first_stop->load());
    EXPECT_EQ(start(5).error(), "native_start_cancelled");
    EXPECT_EQ(state.shared->last_request_id, 5u);
    // The largest id still works once. Nothing is above it, so no further start can succeed on
    // this state.
    ASSERT_TRUE(start(~std::uint64_t{0}));
    EXPECT_EQ(start(~std::uint64_t{0}).error(), "native_start_cancelled");
}

TEST_F(Session, ANewerStartStopsTheOlderSession) {
    ASSERT_TRUE(start(1));
    // Taken before the second start, which replaces the active session and with it the way to
    // reach this flag.
    const auto older = state.shared->active->stop_flag;
    auto second = std::make_shared<RecordingChannel>();
    // Called directly rather than through start() so that each session has its own channel and the
    // older one can be checked for stray messages.
    auto r = mic_native_start(state, host::ShellHandle(), second, 2, false, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(older->load());
    EXPECT_EQ(state.shared->last_request_id, 2u);
    ASSERT_TRUE(wait_for([&] { return second->binary_count() >= 1; }));
    // Being replaced is not a failure, so the older channel gets no error message.
    EXPECT_TRUE(channel->texts().empty());
}

// arrange breaks the host or the device before the start. The same code is then expected in three
// places: the returned error, the channel message and the log.
struct StartCase {
    const char* code;
    std::function<void(FakeAudioHost&, FakeDevice&)> arrange;
    std::optional<std::string> preferred;
};

TEST_F(Session, StartFailuresAnswerTheCodeAndTellTheChannel) {
    // The "Nowhere" row has neither the preferred input nor a default to fall back on, so it ends
    // with the same code as having no default at all.
    const StartCase cases[] = {
        {"native_no_input_device", [](FakeAudioHost& h, FakeDevice&) { h.set_default_input(std::nullopt); }, {}},
        {"native_no_input_device", [](FakeAudioHost& h, FakeDevice&) { h.set_default_input(std::nullopt); },
         std::string("Nowhere")},
        {"native_devices_unavailable", [](FakeAudioHost& h, FakeDevice&) { h.fail_devices(true); }, std::string("Mic")},
        {"native_device_name_failed", [](FakeAudioHost&, FakeDevice& d) { d.name_fails = true; }, {}},
        {"native_config_failed", [](FakeAudioHost&, FakeDevice& d) { d.config.reset(); }, {}},
        {"native_invalid_config", [](FakeAudioHost&, FakeDevice& d) { d.config->sample_rate = 0; }, {}},
        {"native_invalid_config", [](FakeAudioHost&, FakeDevice& d) { d.config->channels = 0; }, {}},
        {"native_build_failed", [](FakeAudioHost&, FakeDevice& d) { d.build_fails = true; }, {}},
        {"native_play_failed", [](FakeAudioHost&, FakeDevice& d) { d.play_fails = true; }, {}},
        {"native_capture_lock_failed", [](FakeAudioHost&, FakeDevice&) { capture_lock().poison(); }, {}},
    };
    // The state lives across all rows, so ids go on rising: the first start uses 11, the next 12.
    std::uint64_t id = 10;
    for (const auto& c : cases) {
        // Run again by hand because the rows leave the host and device broken. After the row that
        // resets the config, for example, the next one writes into that config and needs it to be
        // there.
        SetUp();
        channel = std::make_shared<RecordingChannel>();
        // An old "capture released" line would otherwise end the wait below before this row's
        // capture has let go.
        logs.sink().clear();
        c.arrange(*host, *mic);
        auto r = start(++id, false, c.preferred);
        ASSERT_FALSE(r) << c.code;
        EXPECT_EQ(r.error(), c.code);
        EXPECT_EQ(error_text(), message(c.code)) << c.code;
        EXPECT_TRUE(logs.contains(log::Level::Warn, std::string("[mic-native] stopped reason=") + c.code));
        // The start answers before the thread has finished, so the stream count is only meaningful
        // after this line has been logged.
        ASSERT_TRUE(wait_for([&] { return logs.contains(log::Level::Info, "[mic-native] capture released"); }));
        EXPECT_EQ(channel->binary_count(), 0u);
        EXPECT_EQ(host->streams_alive(), 0) << c.code;
        // The session stays until a stop, which finds the device already let go.
        ASSERT_TRUE(state.shared->active.has_value());
        const auto t0 = Clock::now();
        EXPECT_TRUE(stop(id)) << c.code;
        // Well below the roughly two seconds a stop waits for a device that is still held, so this
        // shows that the release was already signalled.
        EXPECT_LT(Clock::now() - t0, 1500ms) << c.code;
        // The capture lock is shared by all sessions and outlives the test; left poisoned by the
        // last row, it would fail later starts.
        test_hooks::reset_capture_lock();
    }
}

// act is applied to a session that is already delivering, unlike the start cases, where the fault
// is there beforehand.
struct RunningCase {
    const char* code;
    std::function<void(FakeAudioHost&, RecordingChannel&)> act;
    std::optional<std::string> preferred;
};

TEST_F(Session, RunningFailuresEndTheCaptureWithTheirCode) {
    auto second = testing::input("Mic 2", {44100, 1, SampleFormat::I16});
    // A channel that holds its sends gives the same code as a stream error. A default that
    // vanishes is treated like one that moved to another device.
    const RunningCase cases[] = {
        {"native_no_capture_frames", [](FakeAudioHost& h, RecordingChannel&) { h.set_delivering(false); }, {}},
        {"native_stream_error_or_overrun", [](FakeAudioHost& h, RecordingChannel&) { h.raise_stream_error(); }, {}},
        {"native_capture_disconnected", [](FakeAudioHost& h, RecordingChannel&) { h.release_callbacks(); }, {}},
        {"native_channel_closed", [](FakeAudioHost&, RecordingChannel& c) { c.close(); }, {}},
        {"native_stream_error_or_overrun", [](FakeAudioHost&, RecordingChannel& c) { c.hold_sends(400ms); }, {}},
        {"native_default_input_changed", [](FakeAudioHost& h, RecordingChannel&) { h.set_default_input("Mic 2"); }, {}},
        {"native_default_input_changed", [](FakeAudioHost& h, RecordingChannel&) { h.set_default_input(std::nullopt); },
         {}},
        // The preferred input goes away: the check falls back to the default, another id.
        {"native_default_input_changed",
         [mic = mic](FakeAudioHost& h, RecordingChannel&) { h.set_devices({mic}); }, std::string("Mic 2")},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        // The host is kept between rows, so the device list, the default and delivery are put back
        // here. Stream errors and released callbacks end with their stream.
        host->set_devices({mic, second});
        host->set_default_input("Mic");
        host->set_delivering(true);
        // A row may close or slow its channel, and error_text() returns the first message, so each
        // row needs a channel without history.
        channel = std::make_shared<RecordingChannel>();
        auto r = start(++id, false, c.preferred);
        ASSERT_TRUE(r) << c.code << ": " << r.error();
        // One delivered chunk proves that the capture is running, so the fault can't be taken for
        // a failed start.
        ASSERT_TRUE(wait_for([&] { return channel->binary_count() >= 1; })) << c.code;
        const auto t0 = Clock::now();
        c.act(*host, *channel);
        EXPECT_EQ(error_text(), message(c.code));
        const auto took = Clock::now() - t0;
        if (std::string(c.code) == "native_no_capture_frames") {
            // The lower bound shows that silence is tolerated for about two seconds before it
            // counts as a failure.
            EXPECT_GT(took, 1900ms);
        }
        if (std::string(c.code) == "native_default_input_changed") {
            // A changed default must be noticed sooner than the silence limit, so it has to come
            // from its own check and not from missing frames.
            EXPECT_LT(took, 1900ms);
        }
        EXPECT_TRUE(wait_for([&] { return host->streams_alive() == 0; }));
        EXPECT_TRUE(stop(id)) << c.code;
    }
}

TEST_F(Session, APreferredInputIsChosenByItsExactName) {
    host->set_devices({mic, testing::input("USB Mic", {32000, 1, SampleFormat::I16})});
    auto r = start(1, false, std::string("USB Mic"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["inputSelection"], "user");
    EXPECT_EQ((*r)["deviceLabel"], "USB Mic");
    EXPECT_EQ(host->builds().back().device, "USB Mic");
    ASSERT_TRUE(stop(1));
    r = start(2, false, std::string("usb mic"));
    // A preferred name that differs only in case counts as missing. That is no error: the start
    // goes on with the default and logs a warning.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["inputSelection"], "default");
    EXPECT_EQ((*r)["deviceLabel"], "Mic");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "[mic-native] preferred input missing; using the system default input"));
}

TEST_F(Session, MutedSessionsSendNothingAndNeverTimeOut) {
    ASSERT_TRUE(start(1, true));
    // Longer than the two seconds or so of silence that end an unmuted session, so a muted one is
    // shown to be exempt.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(channel->messages().empty());
    // Another request id does nothing.
    EXPECT_TRUE(mic_native_set_muted(state, 2, false)->is_null());
    // Long enough for chunks to arrive if the wrong id had unmuted the session.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_TRUE(mic_native_set_muted(state, 1, false)->is_null());
    ASSERT_TRUE(wait_for([&] { return channel->binary_count() >= 2; }));
    EXPECT_TRUE(logs.contains(log::Level::Info, "[mic-native] delivered frames=1"));
    // Mute commands, even one with a higher id such as the 2 above, must not use up request ids;
    // otherwise a later start with id 2 would be refused.
    EXPECT_EQ(state.shared->last_request_id, 1u);
    ASSERT_TRUE(mic_native_set_muted(state, 1, true));
    // Lets a chunk that was already on its way arrive before the count is taken.
    std::this_thread::sleep_for(100ms);
    const auto n = channel->binary_count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(channel->binary_count(), n);
    EXPECT_TRUE(channel->texts().empty());
}

TEST_F(Session, AHangingReleaseTimesOutAndTheNextStopWaitsForIt) {
    ASSERT_TRUE(start(1));
    // Closing takes 3 s but a stop waits only about 2 s. The first stop times out, leaving about 1
    // s, and the second has to sit through that, hence its lower bound of 500 ms.
    host->set_drop_delay(3000ms);
    auto t0 = Clock::now();
    EXPECT_EQ(stop(1).error(), "native_release_timeout");
    auto took = Clock::now() - t0;
    EXPECT_GT(took, 1900ms);
    EXPECT_LT(took, 2900ms);
    // The session is dropped although its stop failed, so what the next stop waits for must be
    // remembered apart from it.
    EXPECT_FALSE(state.shared->active.has_value());
    // The device is still held: a later stop waits for it instead of answering at once.
    t0 = Clock::now();
    auto again = stop(1);
    ASSERT_TRUE(again) << again.error();
    took = Clock::now() - t0;
    EXPECT_GT(took, 500ms);
    EXPECT_EQ(host->streams_alive(), 0);
    // Once released, stops answer at once again.
    t0 = Clock::now();
    EXPECT_TRUE(stop(1));
    EXPECT_LT(Clock::now() - t0, 1000ms);
}

TEST_F(Session, AStopCoversTheOlderCaptureStillClosingTheDevice) {
    ASSERT_TRUE(start(1));
    host->set_drop_delay(800ms);
    // Filled by the starter thread and read only after join(), so it needs no lock.
    std::optional<Result<Value>> second;
    const auto t0 = Clock::now();
    std::thread starter([&] { second.emplace(start(2)); });
    // The stop must not come before the start has registered its id. If it did, id 2 would be
    // stale and the start would answer native_start_cancelled instead.
    ASSERT_TRUE(wait_for([&] { return last_request_id() == 2; }));
    auto s = stop(2);  // the new thread still waits for the device
    EXPECT_TRUE(s) << s.error();
    starter.join();
    // The new thread ended without a report: the start answers at once, not after 8 s.
    EXPECT_EQ(second->error(), "native_start_timeout");
    EXPECT_LT(Clock::now() - t0, 6000ms);
    // The one build belongs to session 1: the second thread was stopped while waiting and never
    // opened the device.
    EXPECT_EQ(host->builds().size(), 1u);
    EXPECT_TRUE(channel->texts().empty());
}

TEST_F(Session, ThreadCreationFailure) {
    test_hooks::fail_thread_spawn = true;
    EXPECT_EQ(start(1).error(), "native_thread_failed");
    ASSERT_TRUE(state.shared->active.has_value());
    EXPECT_FALSE(state.shared->active->stop_flag->load());
    const auto t0 = Clock::now();
    // No thread exists to signal a release, so the stop must not wait for one.
    EXPECT_TRUE(stop(1));
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_TRUE(channel->messages().empty());
}

TEST_F(Session, AFailedStartWaitAlsoStopsTheCapture) {
    test_hooks::fail_start_wait = true;
    EXPECT_EQ(start(1).error(), "native_start_failed");
    ASSERT_TRUE(state.shared->active.has_value());
    // The caller was told that the start failed while the thread is running, so the flag has to be
    // set or the device would stay open.
    EXPECT_TRUE(state.shared->active->stop_flag->load());
    // The thread that did start winds down by itself, quietly.
    EXPECT_TRUE(wait_for([&] { return logs.contains(log::Level::Info, "[mic-native] capture released"); }));
    EXPECT_TRUE(wait_for([&] { return host->streams_alive() == 0; }));
    EXPECT_TRUE(channel->texts().empty());
}

TEST_F(Session, APoisonedStateRefusesEveryCommand) {
    ASSERT_TRUE(start(1));
    state.shared->mu.poison();
    EXPECT_EQ(start(2).error(), "native_state_unavailable");
    EXPECT_EQ(stop(2).error(), "native_state_unavailable");
    EXPECT_EQ(mic_native_set_muted(state, 1, true).error(), "native_state_unavailable");
    // The refused start must not have recorded id 2, nor the refused mute have changed the flag
    // below.
    EXPECT_EQ(state.shared->last_request_id, 1u);
    EXPECT_FALSE(state.shared->active->mute_flag->load());
    // TearDown still has to stop the running capture, and a poisoned state would refuse that as
    // well.
    state.shared->mu.clear_poison();
}

TEST(ReleaseWait, AlreadyReleasedAndPoisonedSignals) {
    auto signal = std::make_shared<ReleaseSignal>();
    mark_released(*signal);
    std::optional<Clock::time_point> deadline;
    const auto t0 = Clock::now();
    // The signal was set before the wait began, so the wait must look at the flag first rather
    // than sleep until a wake-up that has already passed.
    EXPECT_EQ(wait_released(*signal, deadline, 2s), "");
    EXPECT_LT(Clock::now() - t0, 1000ms);

    auto poisoned = std::make_shared<ReleaseSignal>();
    poisoned->mu.poison();
    mark_released(*poisoned);
    // With the lock poisoned, marking leaves the flag unset, and the wait below reports the lock
    // failure instead of a timeout.
    EXPECT_FALSE(poisoned->released);
    deadline.reset();
    EXPECT_EQ(wait_released(*poisoned, deadline, 2s), "native_release_lock_failed");

    auto late = std::make_shared<ReleaseSignal>();
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        mark_released(*late);
    });
    // Cleared before each wait so that it doesn't inherit the time limit of an earlier one.
    deadline.reset();
    EXPECT_EQ(wait_released(*late, deadline, 2s), "");
    t.join();
}

// Random starts, stops and mutes from several threads: every capture ends,
// the device is let go, and the state stays consistent.
TEST_F(Session, RandomSequencesFromSeveralThreads) {
    mic->block_frames = 256;
    std::atomic<std::uint64_t> next_id{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Fixed seeds repeat each thread's own sequence of choices; how the threads interleave
            // still differs from run to run.
            std::mt19937 gen(1234 + t);
            for (int i = 0; i < 25; ++i) {
                const int op = std::uniform_int_distribution<int>(0, 2)(gen);
                // This is the next unused id, at least 1, so subtracting 1 can't wrap around. A
                // stop with id itself may overtake a start that has yet to claim it, which makes
                // that start stale.
                const std::uint64_t id = next_id.load();
                if (op == 0) {
                    (void)mic_native_start(state, host::ShellHandle(), std::make_shared<RecordingChannel>(),
                                           next_id.fetch_add(1), gen() % 2 == 0, std::nullopt);
                } else if (op == 1) {
                    (void)mic_native_stop(state, id - std::uniform_int_distribution<int>(0, 1)(gen));
                } else {
                    (void)mic_native_set_muted(state, id - 1, gen() % 2 == 0);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 20));
            }
        });
    }
    for (auto& t : threads) t.join();
    // Covers every id handed out above, whichever thread's session came last.
    auto last = stop(~std::uint64_t{0});
    EXPECT_TRUE(last) << last.error();
    EXPECT_TRUE(wait_for([&] { return host->streams_alive() == 0; }, 15s));
    EXPECT_FALSE(state.shared->active.has_value());
    EXPECT_FALSE(capture_lock().poisoned());
}

}  // namespace
}  // namespace kelo::mic
