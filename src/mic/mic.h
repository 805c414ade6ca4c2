// Microphone capture: the managed state and the commands.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::mic {

struct CaptureSession;  // an active capture (defined by the capture module)

struct MicInner {
    std::shared_ptr<CaptureSession> session;  // none in the default value
    std::uint64_t session_request_id = 0;
    std::uint64_t highest_request_id = 0;
};

// Managed by the shell for the program's lifetime; the default opens nothing.
struct MicState {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<MicInner> inner = std::make_shared<MicInner>();
};

Result<Value> mic_native_devices(std::optional<bool> output_snapshot);
Result<Value> mic_native_start(MicState& state, const host::ShellHandle& h, std::shared_ptr<host::IpcChannel> channel,
                               std::uint64_t request_id, bool muted, std::optional<std::string> preferred);
Result<Value> mic_native_stop(MicState& state, std::uint64_t request_id);
Result<Value> mic_native_set_muted(MicState& state, std::uint64_t request_id, bool muted);
Result<Value> mic_permission_status();
Result<Value> mic_permission_request();

}  // namespace kelo::mic
