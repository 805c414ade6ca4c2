// The capture thread: owns the input device for one session, forwards the
// converted chunks over the session's channel and reports how it ends.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/shell.h"
#include "mic/audio_host.h"
#include "mic/channel.h"
#include "mic/pcm.h"
#include "mic/select.h"
#include "mic/state.h"

namespace kelo::mic {

// The capture thread's one answer to its start: running, or an error code.
using StartReport = std::variant<CaptureInfo, std::string>;

struct CaptureInputs {
    Sender<StartReport> report;
    std::optional<std::string> preferred;
    ReleasePtr release;
    std::shared_ptr<host::IpcChannel> channel;
    Flag stop;
    Flag mute;
};

// The body of the thread "kelo-microphone".
void run_capture(CaptureInputs inputs);

// Starts a detached thread "kelo-microphone" running run_capture; false when
// the thread cannot be created (the inputs are then released).
bool spawn_capture_thread(CaptureInputs inputs);

// Held by a capture thread from before it selects a device until its stream is gone.
PoisonMutex& capture_lock();

// Opens the stream on the device in its default configuration, not started.
Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                        Sender<PcmChunk> chunk_tx, Flag stream_error, Flag stop,
                                                        Flag mute);
Status play_input_stream(InputStream& stream);

// The 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
std::string md5_hex(std::string_view bytes);
// "input-" and the first 8 digits of the name's digest.
std::string input_device_id(std::string_view name);

// The compact error message sent over the channel: {"code":...,"type":"error"}.
Value capture_error_event(const std::string& code);

// Seams for tests: make the next thread creation or start wait fail.
namespace test_hooks {
extern std::atomic<bool> fail_thread_spawn;
extern std::atomic<bool> fail_start_wait;
// Clears a poisoned capture lock (a poisoned lock otherwise stays so for the process).
void reset_capture_lock();
}  // namespace test_hooks

}  // namespace kelo::mic
