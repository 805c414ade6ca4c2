// The pieces of agent_list_dir that tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::agent {

struct DirEntryInfo {
    std::string name;  // ill-formed sequences replaced by U+FFFD
    bool is_dir = false;  // a folder, not a link to one
    std::uint64_t size = 0;  // the entry's own length; 0 when unreadable
};

// Appends the name under the full Unicode lower-case mapping (final sigma included).
void append_lower_case(std::string_view name, std::string& out);

// The lines "file {:>12}  {}" and "dir  {:>12}  {}/" of the entries in the
// order of their lower-cased names (equal keys keep their order), joined by
// line feeds.
std::string format_listing(const std::vector<DirEntryInfo>& entries);

}  // namespace kelo::agent
