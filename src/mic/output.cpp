/*
 * Describes the default output device as JSON, stopping at the first step that fails with an error
 * code; a wrong direction and an unreadable configuration share one.
 */
#include "mic/output.h"

#include <nlohmann/json.hpp>

#include "mic/audio_host.h"
#include "mic/capture.h"

namespace kelo::mic {

// "output-" takes 7 characters, so cutting at 19 keeps 12 digits.
std::string output_device_id(std::string_view name) { return ("output-" + md5_hex(name)).substr(0, 19); }

Result<Value> output_device_snapshot() {
    auto device = audio_host()->default_output();
    if (!device) return err("native_no_output_device");
    if ((*device)->direction() != Direction::Render) return err("native_output_config_failed");
    auto config = (*device)->default_output_config();
    if (!config) return err("native_output_config_failed");
    auto name = (*device)->name();
    if (!name) return err("native_output_name_failed");
    try {
        nlohmann::json snapshot = nlohmann::json::object();
        // Only the digest of the name enters the snapshot, never the name itself.
        snapshot["deviceName"] = output_device_id(*name);
        snapshot["sampleRate"] = config->sample_rate;
        snapshot["channels"] = config->channels;
        return Value::parse(snapshot.dump());
    } catch (const std::exception&) {
        return err("native_output_encode_failed");
    }
}

}  // namespace kelo::mic
