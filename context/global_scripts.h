// The 11 global script interfaces, in the order the shell injects them.
#pragma once

#include <string>
#include <vector>

namespace kelo::context {

const std::vector<std::string>& global_script_interfaces();

}  // namespace kelo::context
