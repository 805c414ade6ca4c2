// JSON values. `Value` keeps the order in which members were added, which is
// the order records declare their fields in; use nlohmann::json where output
// must have sorted keys.
#pragma once

#include <nlohmann/json.hpp>

namespace kelo {
using Value = nlohmann::ordered_json;
}
