// The microphone commands.
#include "mic/mic.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "mic/capture.h"
#include "mic/output.h"
#include "runtime/runtime.h"
#include "support/log.h"

namespace kelo::mic {
namespace {

constexpr auto kStartWait = std::chrono::seconds(8);
constexpr auto kReleaseWait = std::chrono::seconds(2);

// The first report within 8 seconds, or none (a passed deadline and a thread
// that ended without reporting look the same).
std::optional<StartReport> wait_for_capture_start(Receiver<StartReport> rx) {
    // The exchange clears the hook, so just one wait fails.
    if (test_hooks::fail_start_wait.exchange(false)) throw std::runtime_error("start wait failed");
    std::optional<StartReport> report;
    // The receiver belongs to this call and goes with it, so a report sent after the timeout is
    // refused.
    if (rx.recv_until(std::chrono::steady_clock::now() + kStartWait, report) != Receiver<StartReport>::Recv::Value) {
        return std::nullopt;
    }
    return report;
}

struct ReleaseOutcome {
    std::string code;  // empty: every signal was set
    std::vector<ReleasePtr> still_held;
};

// Waits for every signal within one 2-second budget that begins when the
// first signal's lock is held.
ReleaseOutcome wait_for_capture_release(std::vector<ReleasePtr> signals) {
    ReleaseOutcome out;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (auto& signal : signals) {
        // A timeout is noted and the loop goes on to the remaining signals. Any other error code
        // replaces a noted timeout and ends the loop.
        std::string code = wait_released(*signal, deadline, kReleaseWait);
        if (code == "native_release_timeout") {
            out.still_held.push_back(signal);
            if (out.code.empty()) out.code = code;
        } else if (!code.empty()) {
            out.code = code;
            break;
        }
    }
    return out;
}

}  // namespace

// Publishes the session under the lock, then spawns the thread and waits for its report without
// the lock, so stop and mute calls can reach the session meanwhile. A previous session is only
// told to stop here; its release is not awaited.
Result<Value> mic_native_start(MicState& state, const host::ShellHandle&, std::shared_ptr<host::IpcChannel> channel,
                               std::uint64_t request_id, bool muted, std::optional<std::string> preferred) {
    MicShared& shared = *state.shared;
    CaptureSession session;
    {
        PoisonMutex::Guard guard(shared.mu);
        if (guard.poisoned()) return err("native_state_unavailable");
        // Ids must rise: after id 5, a start with 5 or 4 is cancelled. Stops raise the mark too,
        // so a start that arrives after its own stop is refused.
        if (request_id <= shared.last_request_id) return err("native_start_cancelled");
        session = CaptureSession{request_id, make_flag(false), make_flag(muted), std::make_shared<ReleaseSignal>()};
        shared.last_request_id = request_id;
        if (shared.active) {
            shared.active->stop_flag->store(true, std::memory_order_release);
            shared.active.reset();
        }
        // A copy: the flags moved out of the local session below stay reachable through
        // shared.active.
        shared.active = session;
    }
    // One slot is enough for the single report, which waits there if it comes before the receiver
    // is ready.
    auto reports = make_channel<StartReport>(1);
    Flag stop = session.stop_flag;
    ReleasePtr release = session.release;
    CaptureInputs inputs{std::move(reports.first), std::move(preferred), release, std::move(channel),
                         std::move(session.stop_flag), std::move(session.mute_flag)};
    session.release.reset();
    if (!spawn_capture_thread(std::move(inputs))) {
        // With no thread to set the signal, a later stop would wait for this session, which is
        // still active, until its budget ran out.
        mark_released(*release);
        return err("native_thread_failed");
    }
    auto joined = rt::run_blocking(
        [rx = std::make_shared<Receiver<StartReport>>(std::move(reports.second))]() {
            return wait_for_capture_start(std::move(*rx));
        });
    if (!joined.ok()) {
        // The web user interface hears that the start failed: a thread that
        // did start must not go on capturing.
        stop->store(true, std::memory_order_release);
        return err("native_start_failed");
    }
    if (!*joined.value) {
        // Tells a thread that comes up late to end. The session stays in shared.active, so a later
        // stop can still wait for its release.
        stop->store(true, std::memory_order_release);
        return err("native_start_timeout");
    }
    StartReport& report = **joined.value;
    if (auto* code = std::get_if<std::string>(&report)) return err(*code);
    // A stop or a newer start may have set the flag during the wait; a report of success is then
    // no longer valid.
    if (stop->load(std::memory_order_acquire)) return err("native_start_cancelled");
    return capture_info_json(std::get<CaptureInfo>(report));
}

// Signals the active session and collects releases under the lock, then waits for them without it.
// The request id is recorded even when nothing is running, which cancels a start with the same or
// a lower id that arrives later.
Result<Value> mic_native_stop(MicState& state, std::uint64_t request_id) {
    MicShared& shared = *state.shared;
    std::vector<ReleasePtr> waits;
    {
        PoisonMutex::Guard guard(shared.mu);
        if (guard.poisoned()) return err("native_state_unavailable");
        shared.last_request_id = std::max(shared.last_request_id, request_id);
        // Releases that an earlier stop gave up on come first.
        waits.swap(shared.pending_releases);
        // A newer session is left alone: stop 4 does not touch session 5.
        if (shared.active && shared.active->request_id <= request_id) {
            waits.push_back(shared.active->release);
            shared.active->stop_flag->store(true, std::memory_order_release);
            shared.active.reset();
        }
    }
    if (waits.empty()) return Value(nullptr);
    auto joined = rt::run_blocking([waits]() { return wait_for_capture_release(waits); });
    if (!joined.ok()) return err("native_release_task_failed");
    ReleaseOutcome& outcome = *joined.value;
    // Signals that timed out go back to the front of the pending list, so the next stop waits for
    // them again, ahead of any added in the meantime.
    if (!outcome.still_held.empty()) {
        PoisonMutex::Guard guard(shared.mu);
        if (!guard.poisoned()) {
            shared.pending_releases.insert(shared.pending_releases.begin(), outcome.still_held.begin(),
                                           outcome.still_held.end());
        }
    }
    if (!outcome.code.empty()) return err(outcome.code);
    return Value(nullptr);
}

// A request for a session that is not the active one changes nothing and still succeeds, so a late
// mute cannot affect a newer session.
Result<Value> mic_native_set_muted(MicState& state, std::uint64_t request_id, bool muted) {
    MicShared& shared = *state.shared;
    PoisonMutex::Guard guard(shared.mu);
    if (guard.poisoned()) return err("native_state_unavailable");
    if (shared.active && shared.active->request_id == request_id) {
        shared.active->mute_flag->store(muted, std::memory_order_release);
    }
    return Value(nullptr);
}

Result<Value> mic_permission_status() {
    KLOG(Info, "mic", "[mic-native] permission status={}", "unsupported");
    return Value("unsupported");
}

Result<Value> mic_permission_request() {
    KLOG(Info, "mic", "[mic-native] permission request started");
    // The job asks the platform nothing and yields true, so the only error comes from the job
    // itself failing.
    auto joined = rt::run_blocking([]() { return true; });
    if (!joined.ok()) return err("native_permission_request_failed");
    KLOG(Info, "mic", "[mic-native] permission request granted={}", *joined.value ? "true" : "false");
    return Value(*joined.value);
}

// Capture devices without a readable default configuration are left out, while those without a
// readable name stay, with an empty label. Ids derive from the label alone, so devices with equal
// labels share an id.
Result<Value> list_audio_devices(bool output_snapshot) {
    if (output_snapshot) return output_device_snapshot();
    auto list = audio_host()->devices();
    if (!list) return err("native_devices_unavailable");
    std::vector<CaptureInfo> records;
    for (const auto& device : *list) {
        if (device->direction() != Direction::Capture) continue;
        auto config = device->default_input_config();
        if (!config) continue;
        CaptureInfo info;
        info.sampleRate = config->sample_rate;
        info.channels = config->channels;
        info.deviceLabel = device->name().value_or(std::string());
        info.deviceName = input_device_id(info.deviceLabel);
        info.inputSelection = "list";
        records.push_back(std::move(info));
    }
    // dump() throws on text that is not valid UTF-8, which a device label may contain; that
    // becomes an error code here.
    try {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& info : records) array.push_back(capture_info_sorted(info));
        return Value::parse(array.dump());
    } catch (const std::exception&) {
        return err("native_devices_encode_failed");
    }
}

Result<Value> mic_native_devices(std::optional<bool> output_snapshot) {
    const bool snapshot = output_snapshot.value_or(false);
    auto joined = rt::run_blocking([snapshot]() { return list_audio_devices(snapshot); });
    if (!joined.ok()) return err("native_devices_failed");
    return std::move(*joined.value);
}

}  // namespace kelo::mic
