// The shell's plug-ins, each with the least the program needs of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/core/core.h"
#include "support/log.h"

namespace kelo::host::plugins {

// ---- single instance ----
using SecondInstanceCallback =
    std::function<void(const ShellHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
// The first process of the application identifier keeps a lock file and a
// Unix socket in the runtime folder (same user only); a later process hands
// its arguments and working directory over the socket and ends with 0.
Plugin single_instance(SecondInstanceCallback callback);
// Where the lock and socket live for an identifier.
std::string runtime_folder();

// ---- log ----
struct LogOptions {
    log::Level min_level = log::Level::Info;
    std::string file_base_name = "kelo-agent";
    std::uint64_t max_file_size = 10485760;
    bool to_stdout = true;
    bool stdout_is_stderr = false;  // kelo-invoke keeps stdout for its result
    std::function<bool(log::Level, const std::string& target)> webview_filter;
};
Plugin log_plugin(LogOptions options);
// "<local app data>/<identifier>/logs".
std::string log_directory(const ShellHandle& h);
std::string log_directory_for(const std::string& identifier, const std::function<std::optional<std::string>(const std::string&)>& env);

// ---- deep links ----
Plugin deep_link();
// What the second-launch rule needs of the plug-in.
std::vector<std::string> deep_link_schemes(const ShellHandle& h);
// Parses an absolute URL; returns its normalised form and lower-cased scheme.
std::optional<std::pair<std::string, std::string>> parse_absolute_url(const std::string& text);
void deep_link_set_current(const ShellHandle& h, const std::string& url);
std::vector<std::string> deep_link_current(const ShellHandle& h);

// ---- process ----
Plugin process();

// ---- start at login ----
Plugin autostart(std::vector<std::string> launch_args);
Result<bool> autostart_is_enabled(const ShellHandle& h);
Status autostart_enable(const ShellHandle& h);
Status autostart_disable(const ShellHandle& h);
// "~/.config/autostart/<product name>.desktop"
std::string autostart_entry_path(const ShellHandle& h);

// ---- plug-ins with default options; their commands answer that they are unavailable ----
Plugin cors_fetch();
Plugin opener();
Plugin dialog();
Plugin fs();
Plugin os();
Plugin updater();

// Config folders from the environment: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $HOME.
std::string home_dir(const std::function<std::optional<std::string>(const std::string&)>& env);
std::string config_home(const std::function<std::optional<std::string>(const std::string&)>& env);
std::string data_home(const std::function<std::optional<std::string>(const std::string&)>& env);

}  // namespace kelo::host::plugins
