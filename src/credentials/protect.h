// Per-user protection of small secrets at rest: AES-256-GCM under a random
// key kept in a file of mode 0600 in a private folder of the user's data
// directory (outside the stores' folder). Never falls back to clear text.
#pragma once

#include <filesystem>
#include <string>

#include "host/shell.h"
#include "support/result.h"

namespace kelo::credentials {

// "$XDG_DATA_HOME/ai.velnor.kelo-agent/keys/token.key" ($XDG_DATA_HOME
// defaults to $HOME/.local/share).
Result<std::filesystem::path> key_file_path(const host::ShellHandle& h);

// Nonce, cipher text and tag as one byte string.
Result<std::string> protect(const host::ShellHandle& h, const std::string& plain);
// Fails when the key is missing or the data was not sealed with it.
Result<std::string> unprotect(const host::ShellHandle& h, const std::string& sealed);

}  // namespace kelo::credentials
