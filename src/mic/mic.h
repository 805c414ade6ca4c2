// Microphone capture: the managed state and the commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/shell.h"
#include "mic/state.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::mic {

Result<Value> mic_native_devices(std::optional<bool> output_snapshot);
Result<Value> mic_native_start(MicState& state, const host::ShellHandle& h, std::shared_ptr<host::IpcChannel> channel,
                               std::uint64_t request_id, bool muted, std::optional<std::string> preferred);
Result<Value> mic_native_stop(MicState& state, std::uint64_t request_id);
Result<Value> mic_native_set_muted(MicState& state, std::uint64_t request_id, bool muted);
Result<Value> mic_permission_status();
Result<Value> mic_permission_request();

// The blocking job of the device listing: the input list, or the output snapshot.
Result<Value> list_audio_devices(bool output_snapshot);

}  // namespace kelo::mic
