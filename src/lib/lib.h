// The program's frame on the desktop shell: start, setup, listeners.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core/core.h"
#include "lib/core_commands.h"
#include "support/log.h"

namespace kelo::app {

// ---- start ----

struct StartOptions {
    bool single_instance = true;   // kelo-invoke runs beside a running program
    bool log_to_stderr = false;    // kelo-invoke keeps stdout for its result
};

// Steps 1-6 of the start: plug-ins, state and listeners registered in order,
// the context built on its own thread, the shell built. Fatal failures end
// the process with 101.
std::shared_ptr<host::ShellCore> assemble(std::unique_ptr<host::Backend> backend, std::vector<std::string> args,
                                          const StartOptions& options);

// The whole start; never returns.
[[noreturn]] void run(std::unique_ptr<host::Backend> backend, std::vector<std::string> args);

// The end's moment for work that must not be lost: what the start began of
// the removal of writes cut short, and the start-at-login entry's operations
// asked before the call (a switch turned off just before Quit), get `bound`
// between them. A folder that does not answer holds the end no longer than
// that. Whether all of it ended.
bool wait_for_the_ends_work(const host::ShellHandle& h, std::chrono::milliseconds bound);

// Builds the context on a thread with an 8 MiB stack. A failure there writes
// one line to standard error and ends the process with 101.
context::AppContext build_context_on_thread(context::AssetTable assets,
                                            const std::function<context::AppContext(context::AssetTable)>& create);

// ---- listeners ----

void on_run_event(const host::ShellHandle& h, const host::RunEvent& event);
void on_window_event(const host::ShellHandle& h, const host::WindowPtr& window, const host::WindowEvent& event);
// A second launch, on the thread that read its hand-over: the link its one
// argument gives the page when it is a URL of a configured scheme (parsed
// here, not on the main thread) and its log line are made ready; the task it
// returns, for the main thread, sends the page the link, logs the launch and
// brings the main window forward.
std::function<void(const host::ShellHandle&)> on_second_instance(const host::ShellHandle& h,
                                                                 std::vector<std::string> args,
                                                                 const std::string& cwd);
// A second launch whose hand-over could not be read: logged with the reason,
// and the main window is brought forward as for any other.
void on_unread_second_instance(const host::ShellHandle& h, const std::string& reason);
bool is_own_error_record(log::Level level, const std::string& target);
Status setup_app(const host::ShellHandle& h);
// Rewrites an enabled start-at-login entry with this program's command line
// (a no-op when it holds that already, and nothing where there is no entry);
// a failure is logged. The setup step runs it off the start's path, as one
// operation of the entry's queue (host::plugins::autostart_queue).
void refresh_autostart_entry(const host::ShellHandle& h);
// The setup step's refresh of that entry: ready once it ended (none before
// the setup step ran).
std::shared_future<void> autostart_refresh_done(const host::ShellHandle& h);

// ---- pieces of the setup, exposed for tests ----

// Major version of a runtime version text, or none when it has none.
std::optional<std::uint32_t> parse_major_version(const std::string& version);
// A decimal u32 in the strict form ("+"? digits), else none.
std::optional<std::uint32_t> parse_strict_u32(const std::string& text);
std::uint32_t webview2_min_major(const std::optional<std::string>& env_value);
// Top-left corner that centres a window of the logical size on the monitor.
host::PhysicalPosition centre_on_monitor(double width, double height, const host::Monitor& monitor);
// The first preferred user-interface language from the environment, or "".
std::string preferred_ui_language(const std::function<std::optional<std::string>(const std::string&)>& env);
// Debug form of an argument list: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items);
// Rounds half away from zero.
double round_half_away(double v);

// ---- kelo-invoke ----
int invoke_main(int argc, char** argv);

}  // namespace kelo::app
