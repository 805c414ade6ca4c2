// The answer of a serving operation whose module is not in this build yet.
#pragma once

#include <string>

#include "support/result.h"

namespace kelo {
inline Error not_yet(const char* command) { return err(std::string(command) + " is not available in this build yet"); }
}  // namespace kelo
