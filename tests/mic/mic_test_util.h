// Helpers of the microphone tests: a recording channel, a fake host
// installed for one test, and waits with a limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "host/shell.h"
#include "mic/capture.h"
#include "mic/fake_audio_host.h"

namespace kelo::mic::testing {

// Records what the capture thread sends; can refuse sends or hold them up.
class RecordingChannel : public host::IpcChannel {
public:
    std::uint32_t id() const override { return 1; }
    // Reads the state under the lock but sleeps without it, so the test can still look at the
    // messages or close the channel during a held send. The closed flag is not read again after
    // the sleep: a send that was let in before close() is still recorded.
    Status send_bytes(host::Bytes bytes) override {
        std::chrono::milliseconds hold{0};
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (closed_) return err("channel closed");
            hold = hold_;
        }
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
        std::lock_guard<std::mutex> lock(mu_);
        messages_.emplace_back(std::move(bytes));
        return {};
    }
    Status send_json(const Value& message) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Noted before the closed check, so json_attempts() also shows the messages that were
        // refused, which messages() does not.
        json_attempts_.push_back(message.dump());
        if (closed_) return err("channel closed");
        messages_.emplace_back(message.dump());
        return {};
    }
    void close() {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
    }
    void hold_sends(std::chrono::milliseconds hold) {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = hold;
    }
    // Binary messages and JSON texts in the order they were sent.
    std::vector<std::variant<host::Bytes, std::string>> messages() const {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    std::vector<std::string> json_attempts() const {
        std::lock_guard<std::mutex> lock(mu_);
        return json_attempts_;
    }
    // Counts over the copy that messages() returns and takes no lock itself; locking here as well
    // would lock the same non-recursive mutex twice.
    std::size_t binary_count() const {
        std::size_t n = 0;
        for (const auto& m : messages()) n += std::holds_alternative<host::Bytes>(m) ? 1 : 0;
        return n;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& m : messages()) {
            if (const auto* t = std::get_if<std::string>(&m)) out.push_back(*t);
        }
        return out;
    }

private:
    // Mutable because the const readers lock it too: the sending thread and the test thread use
    // the fields below at the same time.
    mutable std::mutex mu_;
    bool closed_ = false;
    std::chrono::milliseconds hold_{0};
    std::vector<std::variant<host::Bytes, std::string>> messages_;
    std::vector<std::string> json_attempts_;
};

// Polls every 5 ms. The condition is tested before the clock, so one that already holds gives true
// even with a limit of zero. A timeout is told just by the false result, which the caller has to
// check.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline FakeDevicePtr input(std::string name, StreamConfig config = {48000, 2, SampleFormat::F32}) {
    auto d = std::make_shared<FakeDevice>();
    d->name = std::move(name);
    d->config = config;
    return d;
}
// Built as an input and then turned round, so the two helpers differ in the direction and the
// default sample rate.
inline FakeDevicePtr output(std::string name, StreamConfig config = {44100, 2, SampleFormat::F32}) {
    auto d = input(std::move(name), config);
    d->direction = Direction::Render;
    return d;
}

// Installs a fake host with one default input "Mic" and one output "Speakers".
class FakeHostTest : public ::testing::Test {
protected:
    // The host is filled before it is installed, so code under test does not meet a half-built
    // one. A derived fixture with its own SetUp has to call this one.
    void SetUp() override {
        host = std::make_shared<FakeAudioHost>();
        mic = input("Mic");
        host->set_devices({mic, output("Speakers")});
        host->set_default_input("Mic");
        host->set_default_output("Speakers");
        set_audio_host(host);
    }
    // The wait has a limit, so a stuck stream delays the end of a test but does not hang it. The
    // hooks and the capture lock outlive the fixture and are put back here, or a failure forced by
    // one test would carry over into the next.
    void TearDown() override {
        // Let capture threads of this test end before the host goes.
        wait_for([&] { return host->streams_alive() == 0; });
        set_audio_host(nullptr);
        test_hooks::fail_thread_spawn = false;
        test_hooks::fail_start_wait = false;
        test_hooks::reset_capture_lock();
    }
    // Kept by the fixture as well as installed, so a test can change devices and defaults while
    // the code under test uses the host.
    std::shared_ptr<FakeAudioHost> host;
    FakeDevicePtr mic;
};

}  // namespace kelo::mic::testing
