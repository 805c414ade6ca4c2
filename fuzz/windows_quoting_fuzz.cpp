// libFuzzer target: every argument list (NUL separates the arguments) that
// the command-line writer accepts is read back unchanged by the C runtime's
// splitting rules; the splitter takes any text without fault.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kelo::shell::split_windows_command_line(text);

    std::vector<std::string> args;
    std::size_t from = 0;
    for (;;) {
        const auto nul = text.find('\0', from);
        args.emplace_back(text.substr(from, nul == std::string_view::npos ? std::string_view::npos : nul - from));
        if (nul == std::string_view::npos) break;
        from = nul + 1;
    }
    const std::string program = "C:\\Windows\\System32\\cmd.exe";
    auto line = kelo::shell::build_windows_command_line(program, args);
    if (!line.ok()) std::abort();
    const auto back = kelo::shell::split_windows_command_line(*line);
    if (back.size() != args.size() + 1 || back[0] != program) std::abort();
    for (std::size_t i = 0; i < args.size(); ++i)
        if (back[i + 1] != args[i]) std::abort();
    return 0;
}
