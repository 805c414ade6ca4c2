// The system's default output device, as a small snapshot.
#pragma once

#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace kelo::mic {

// "output-" and the first 12 digits of the name's MD5 digest.
std::string output_device_id(std::string_view name);

// {"channels":..,"deviceName":..,"sampleRate":..} of the default output device.
Result<Value> output_device_snapshot();

}  // namespace kelo::mic
