/*
 * Builds paths below the Windows folder, runs programs through posix_spawn and puts their end into
 * words. Both ways of starting go through spawn_child, which yields a pid; only run_and_wait
 * collects that child's status.
 */
#include "desktop/windows_programs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "support/spawn.h"
#include "support/utf8.h"

extern char** environ;

namespace kelo::desktop {
namespace {

Result<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& args) {
    // A NUL inside the path would cut it short at c_str() and name a different program.
    if (auto st = file_ops::check_path(program); !st) return std::move(st).take_error();
    support::DefaultSignals attrs;
    auto argv = support::spawn_argv(args);
    pid_t pid = -1;
    // posix_spawn returns its error number and need not set errno, so rc is what gets worded.
    const int rc = posix_spawn(&pid, program.c_str(), nullptr, attrs.get(), argv.data(), environ);
    if (rc != 0) return err(file_ops::os_error(rc));
    return pid;
}

}  // namespace

std::string windows_directory(const std::optional<std::string>& system_root) {
    if (system_root && utf8::is_valid(*system_root)) return *system_root;
    return "C:\\Windows";
}

// Without a system root, the name "a.exe" gives "C:\Windows/System32/a.exe": the joins use the
// platform's own slash.
std::string system_program_path(const std::optional<std::string>& system_root, const std::string& name) {
    return (std::filesystem::path(windows_directory(system_root)) / "System32" / name).string();
}

std::string describe_exit(const ChildExit& exit) {
    if (exit.signalled) return fmt::format("signal: {}", exit.code);
    const auto code = static_cast<std::uint32_t>(exit.code);
    // A negative code lands here through the unsigned cast: -1 prints as 0xffffffff.
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

Result<ChildExit> run_and_wait(const std::string& program, const std::vector<std::string>& args) {
    auto pid = spawn_child(program, args);
    if (!pid) return std::move(pid).take_error();
    int status = 0;
    while (waitpid(*pid, &status, 0) < 0) {
        // A signal handler can interrupt the wait while the child still runs, so EINTR waits
        // again.
        if (errno != EINTR) return err(file_ops::os_error(errno));
    }
    if (WIFSIGNALED(status)) return ChildExit{true, WTERMSIG(status)};
    return ChildExit{false, WEXITSTATUS(status)};
}

Status start_detached(const std::string& program) {
    auto pid = spawn_child(program, {program});
    if (!pid) return std::move(pid).take_error();
    // The program ends right after this start; nobody reaps the child.
    return {};
}

}  // namespace kelo::desktop
