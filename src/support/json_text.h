// The compact JSON text of a value, made in one buffer of its exact size.
#pragma once

#include <string>

#include "support/json.h"

namespace kelo::json {

// The text v.dump(-1, ' ', false, Value::error_handler_t::replace) gives (no
// white space, text that is not UTF-8 replaced), byte for byte. The text is
// measured first and then written into one buffer of that size: a long
// string is copied once instead of the text being grown and copied over
// and over as it is written.
std::string compact_text(const Value& v);

}  // namespace kelo::json
