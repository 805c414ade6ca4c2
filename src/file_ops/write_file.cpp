// write_file: a file's whole content from a text, with the folders on the way.
#include "agent_tools/agent_commands.h"
#include "file_ops/file_frame.h"
#include "file_ops/path_grammar.h"

namespace kelo::agent {

Result<Value> write_file(const std::string& path, std::string content) {
    if (auto st = file_ops::check_path(path); !st) return std::move(st).take_error();
    if (const auto folder = file_ops::paths::folder_part(path)) {
        auto made = file_ops::file_job<void>([dir = std::string(*folder)] { return file_ops::create_folders(dir); });
        if (!made) return std::move(made).take_error();
    }
    auto written = file_ops::file_job<void>(
        [path, content = std::move(content)] { return file_ops::write_whole_file(path, content); });
    if (!written) return std::move(written).take_error();
    return Value(nullptr);
}

}  // namespace kelo::agent
