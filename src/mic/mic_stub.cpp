// Placeholders until microphone capture lands.
#include "mic/mic.h"
#include "support/pending.h"

namespace kelo::mic {
// Each command ignores its arguments and returns the not_yet result for its own name. The
// signatures match those in mic.cpp, so a program can link only one of the two; list_audio_devices
// has no placeholder here.
Result<Value> mic_native_devices(std::optional<bool>) { return not_yet("mic_native_devices"); }
Result<Value> mic_native_start(MicState&, const host::ShellHandle&, std::shared_ptr<host::IpcChannel>, std::uint64_t,
                               bool, std::optional<std::string>) {
    return not_yet("mic_native_start");
}
Result<Value> mic_native_stop(MicState&, std::uint64_t) { return not_yet("mic_native_stop"); }
Result<Value> mic_native_set_muted(MicState&, std::uint64_t, bool) { return not_yet("mic_native_set_muted"); }
Result<Value> mic_permission_status() { return not_yet("mic_permission_status"); }
Result<Value> mic_permission_request() { return not_yet("mic_permission_request"); }
}  // namespace kelo::mic
