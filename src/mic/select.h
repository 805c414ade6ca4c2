// Which input device a capture records from, and how devices are described
// to the web user interface.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace kelo::mic {

inline constexpr const char* kBackendName = "pulseaudio";

struct SelectedInput {
    std::string name;
    const char* selection = "default";  // "user" or "default"
};

// One input device with its default input configuration.
struct CaptureInfo {
    std::uint32_t sampleRate = 0;
    std::string deviceName;  // the device's input id
    std::uint16_t channels = 0;
    std::string deviceLabel;
    std::string inputSelection;  // "default", "user" or "list"
    std::string backend = kBackendName;
    bool aec = false;
};

// Keys in declaration order (the start command's answer).
Value capture_info_json(const CaptureInfo& info);
// Keys sorted by byte value (the device listing's entries).
nlohmann::json capture_info_sorted(const CaptureInfo& info);

// The preferred device by exact name, else the system default input.
Result<SelectedInput> select_input_device(const std::optional<std::string>& preferred);

}  // namespace kelo::mic
