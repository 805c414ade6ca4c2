// How a reader names a value of the wrong kind in its error texts:
// "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
#pragma once

#include <string>

#include "support/json.h"

namespace kelo::json {

std::string describe_unexpected(const Value& v);

}  // namespace kelo::json
