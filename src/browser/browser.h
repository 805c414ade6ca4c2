// Which program handles https links, read from the registry through the
// system's reg.exe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json.h"

namespace kelo::desktop {

// reg.exe's standard output when it ran and ended with code 0.
std::optional<std::string> run_reg_query(const std::vector<std::string>& args);

// The last word of the first line that, after leading white space, begins
// with "ProgId".
std::optional<std::string> find_prog_id(const std::string& output);

// {"is_ie": ..., "prog_id": ...} from the two answers (the fallback is only
// looked at without a ProgId).
Value default_browser_info(const std::optional<std::string>& user_choice, const std::optional<std::string>& fallback);

}  // namespace kelo::desktop
