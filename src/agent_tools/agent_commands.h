// The agent tool commands. All are asynchronous: called on a worker thread of
// the async run time; their blocking work goes to the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::agent {

using host::ShellHandle;

// file_ops
Result<Value> read_file_text(const std::string& path, std::optional<std::uint64_t> offset,
                             std::optional<std::uint64_t> limit);
Result<Value> write_file(const std::string& path, std::string content);
Result<Value> edit_file(const std::string& path, std::string old_string, std::string new_string,
                        std::optional<bool> replace_all);
Result<Value> file_size(const std::string& path);
Result<Value> read_file_base64(const std::string& path);
Result<Value> detect_local_path_kind(const std::string& path);
Result<Value> prewarm_file(const std::string& path, std::uint64_t max_bytes);
Result<Value> log_attachment_diagnostics(const std::string& path, const std::string& context);

// agent_tools
Result<Value> agent_list_dir(const std::string& path);
Result<Value> agent_glob(const std::string& pattern, const std::string& path);
Result<Value> agent_grep(const std::string& pattern, const std::string& path, std::optional<std::string> include,
                         std::optional<bool> case_insensitive);
Result<Value> agent_open(const std::string& target, std::optional<std::string> application);

// shell
// run_command keeps at most this much of both output streams together; past
// it the rest is read and dropped, and the output ends with output_cut_line.
inline constexpr std::uint64_t kMaxCommandOutputBytes = 67108864;
// "[... N bytes of output left out: ...]", the line that ends a cut output.
std::string output_cut_line(std::uint64_t left_out);
Result<Value> run_command(const std::string& command, std::optional<std::string> cwd,
                          std::optional<std::uint64_t> timeout_ms);

// log_tail
Result<Value> read_log_tail(const ShellHandle& h, std::optional<std::uint64_t> max_bytes);

// live_upload
Result<Value> live_upload_material(const ShellHandle& h, const std::string& path, const std::string& url,
                                   const std::string& grant, const std::string& name, const std::string& session_id);

}  // namespace kelo::agent
