// Which plug-in commands each window may call.
#pragma once

#include <string>

#include "support/result.h"

namespace kelo::context {

class PermissionAuthority {
public:
    // `command` is the full name, "plugin:<plugin>|<command>".
    Status check_plugin_access(const std::string& window_label, const std::string& command) const;
};

}  // namespace kelo::context
