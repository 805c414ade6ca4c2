// The shell's plug-ins, each with the least the program needs of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "file_ops/file_frame.h"
#include "host/core/core.h"
#include "support/log.h"
#include "support/scoped_hook.h"

namespace kelo::host::plugins {

// ---- single instance ----
// Creates the folder with mode 0700 when it is missing; accepts it only when
// it is a real folder (no link), owned by this user and closed to others.
Result<std::string> private_folder(const std::string& path);
// Where the lock, the socket and the tray's icons live: the session's folder
// `session` ($XDG_RUNTIME_DIR) when it is an absolute path to a folder of
// this user closed to group and others (the session may give it through a
// link), else `fallback` when private_folder accepts it. Where the session's
// folder is not taken, `passed_over` (when given) is set to why.
Result<std::string> runtime_folder(const std::optional<std::string>& session, const std::string& fallback,
                                   std::string* passed_over);
// runtime_folder($XDG_RUNTIME_DIR, "/tmp/kelo-<uid>").
Result<std::string> runtime_folder(std::string* passed_over = nullptr);
// A second launch's arguments and working directory, on the thread that read
// its hand-over: what is slow to work out of them (a link of megabytes to
// parse) is worked out there, and the task it returns then runs on the main
// thread.
using SecondInstanceCallback = std::function<std::function<void(const ShellHandle&)>(
    const ShellHandle&, std::vector<std::string> args, std::string cwd)>;
// A hand-over of this user's that could not be read, and why ("it is larger
// than 67108864 bytes", "its JSON text ends early, after 1048576 bytes").
using UnreadHandOverCallback = std::function<void(const ShellHandle&, const std::string& reason)>;
// The most a hand-over may hold. A new program gets at most a quarter of its
// stack limit and never more than 6 MiB for its arguments and environment
// together (131072 bytes a string), and their JSON text is at most six times
// their size (a control byte is written "\u0001"): 64 MiB is beyond any
// hand-over a launch can make.
inline constexpr std::size_t kMaxHandOverBytes = std::size_t{64} << 20;
// How long a second launch has to hand over everything once connected, and
// how long a second launch waits for the instance to take its hand-over.
inline constexpr std::chrono::seconds kHandOverTime{30};
// The name of each thread that reads a hand-over (at most 15 bytes).
inline constexpr const char* kHandOverThreadName = "kelo-hand-over";
// The first process of the application identifier keeps a lock file and a
// Unix socket in the runtime folder (bound and reached through a descriptor
// of the folder where its path is too long for a socket address, so that a
// folder of any length serves, and where even that is too long, refused
// with the address's length); a later process hands its arguments and
// working directory over the socket as one JSON text, once it has seen that
// the listener is of this user, and ends with 0 when the instance took it. Each
// hand-over is read on a thread of its own (a few at once), never on the
// main thread, whole up to kMaxHandOverBytes and within kHandOverTime; the
// callback then runs on that thread and the task it returns on the main
// thread, or `unread` runs there when the text could not be read (cut, not
// JSON, too large, too slow, a read error). The main thread takes launches in
// the order their hand-overs were read, however long each callback takes. A
// connection of another user is refused and logged, and reaches neither.
// A later process that cannot hand over (no socket, no connection, a
// listener of another user, which is sent nothing, a send that fails, an
// instance that has not taken it within `hand_over_bound` of the first
// connect: stopped, its queue full, or never closing) fails its start with
// the reason instead. The lock file is a regular file of the program's own,
// opened without following a link or waiting: what else is at its name (a
// link, a FIFO, a folder, a socket) is never opened but replaced by a new
// lock file, one launch at a time, and a regular file there is never
// removed; the instance does the same at the socket's name. Where a name
// cannot be cleared (a folder with files in it), or without a usable folder
// for the lock and socket, the program runs without the guard.
// `folder` gives the folder, and sets its argument to why the session's
// runtime folder was passed over; that, a folder that is none, a name
// replaced and a name that cannot be are logged at Warn once the program is
// ready (the log is installed after the guard).
Plugin single_instance(SecondInstanceCallback callback, UnreadHandOverCallback unread,
                       std::function<Result<std::string>(std::string* passed_over)> folder =
                           [](std::string* passed_over) { return runtime_folder(passed_over); },
                       std::chrono::milliseconds hand_over_bound = kHandOverTime);

// A test's way in to the replacing of what is at the lock's name: while the
// object lives, `hook` runs in a launch that has found no regular file at
// the lock's name, before it takes the folder's lock to replace it (a test
// that lets another launch replace it first, say).
using ScopedLockReplaceHook = support::ScopedHook<struct LockReplaceMoment>;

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
// The page's own records (page_log.cpp): "plugin:log|log" {level 1..5, message}.
inline constexpr const char* kPageLogTarget = "webview";
bool page_log_command(const ShellHandle& h, const std::string& command, CommandCall& call);
// "<local app data>/<identifier>/logs".
std::string log_directory(const ShellHandle& h);
std::string log_directory_for(const std::string& identifier, const std::function<std::optional<std::string>(const std::string&)>& env);

// ---- deep links ----
// A link goes to every web view ("deep-link://new-url", its payload a JSON
// array of the link). The window `page` is the one whose page must not miss
// it: when none of its listeners heard the current link (a link handed over
// while it loads, or reloads), the first listener it puts in place
// ("plugin:event|listen" from a document of it that is there) gets that link
// then, once; a later link takes the place of one not heard yet. A listener
// counts while its document is there and until it is taken away.
Plugin deep_link(std::string page);
// What the second-launch rule needs of the plug-in.
std::vector<std::string> deep_link_schemes(const ShellHandle& h);
// The link a second launch's argument gives the page: the serialisation of
// the absolute URL it is, as the WHATWG URL Standard parses it (support/url.h),
// when its scheme (lower case) is one of `schemes`; none otherwise. The scheme
// is read first, and a text of any other is parsed no further.
std::optional<std::string> deep_link_of(const std::vector<std::string>& schemes, const std::string& text);
// The link (as deep_link_of gives it) becomes the current link, and its
// event (the JSON array of it) goes to every web view.
void deep_link_new_url(const ShellHandle& h, std::string url, Value event);
std::vector<std::string> deep_link_current(const ShellHandle& h);

// ---- process ----
Plugin process();

// ---- start at login ----
Plugin autostart(std::vector<std::string> launch_args);
// Whether the entry's name leads to a regular file (the entry a desktop starts).
Result<bool> autostart_is_enabled(const ShellHandle& h);
// Writes the entry, a regular file (or the one a link at its name leads to);
// fails, and leaves the name as it is, where something else is there.
Status autostart_enable(const ShellHandle& h);
// Takes the entry away: a regular file, or a link to one. Anything else at
// the name is left, and the call succeeds, since it starts nothing.
Status autostart_disable(const ShellHandle& h);
// A test's way in to the entry's operations: while the object lives, `hook`
// runs on the operation's thread each time one looks at what is at the
// entry's name (is_enabled, the start's refresh, disable), before it does,
// as a home that answers late holds it there.
using ScopedAutostartLookHook = support::ScopedHook<struct AutostartLookMoment>;
// Queues `operation` on the entry among the page's commands: it runs off the
// calling thread once every operation on the entry asked before it has
// ended, and none asked later starts before it has ended. False, and nothing
// runs, when the plug-in is not registered.
bool autostart_queue(const ShellHandle& h, std::function<void()> operation);
// Waits, at most `timeout`, until every operation on the entry asked so far
// has ended; whether they have (true without the plug-in).
bool autostart_wait_idle(const ShellHandle& h, std::chrono::milliseconds timeout);
// Operations on the entry asked and not yet ended, the one running included.
std::size_t autostart_pending(const ShellHandle& h);
// "~/.config/autostart/<product name>.desktop"
std::string autostart_entry_path(const ShellHandle& h);

// ---- fetch bridge (fetch.cpp) ----
Plugin cors_fetch();
// Requests in the bridge's table (described, sent or being read).
std::size_t cors_fetch_open_requests(const ShellHandle& h);
// The bridge's cookie store: "<data home>/<identifier>/fetch-cookies".
std::string cors_fetch_cookie_path(const ShellHandle& h);

// ---- OS information (os.cpp) ----
Plugin os();
// The environment's language as a tag ("en-US" from "en_US.UTF-8"); none for C and POSIX.
std::optional<std::string> locale_tag(const std::function<std::optional<std::string>(const std::string&)>& env);

// ---- opener (opener.cpp): through support::opener() ----
Plugin opener();

// ---- updater (updater.cpp, minisign.cpp) ----
Plugin updater();
// -1, 0 or 1 as a is older than, the same as or newer than b (semantic version precedence).
int compare_versions(const context::SemanticVersion& a, const context::SemanticVersion& b);
// The manifest's key for this system's package: "linux-<machine>".
std::string update_platform_key();
// For tests only: plain HTTP to the loopback host, and another endpoint and key.
void updater_allow_plain_loopback(bool allow);
void updater_configure(const ShellHandle& h, std::vector<std::string> endpoints, std::string pubkey);

// ---- file system (fs.cpp): beneath the Downloads folder ----
Plugin fs();
// A path admitted by the plug-in: its canonical form and its place relative
// to the canonical Downloads folder, whose descriptor `root` holds.
struct ScopedPath {
    std::string requested;
    std::string canonical;
    std::string relative;  // "." for the folder itself; a path's closing "/" or "/." is kept
    std::shared_ptr<file_ops::UniqueFd> root;
};
Result<ScopedPath> resolve_in_downloads(const ShellHandle& h, const std::string& path);
// Opens `rel` beneath the folder `root` without following any link; -1 with errno.
int open_beneath(int root, const std::string& rel, int flags, mode_t mode);
// The content of a regular file opened beneath the folder that way, read
// until its end or until more than `max_bytes` are in (file_ops::read_bounded:
// more than max_bytes in the answer means the file is larger). A link on the way is
// "forbidden path: {}"; the open does not block, and anything but a regular
// file is refused before a byte is read, so a pipe never holds the caller.
Result<std::string> read_scoped_file(const ScopedPath& p, std::size_t max_bytes = SIZE_MAX);

// ---- dialogs (dialog.cpp): through the backend's dialogs ----
Plugin dialog();

// Config folders from the environment: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $HOME.
std::string home_dir(const std::function<std::optional<std::string>(const std::string&)>& env);
std::string config_home(const std::function<std::optional<std::string>(const std::string&)>& env);
std::string data_home(const std::function<std::optional<std::string>(const std::string&)>& env);

}  // namespace kelo::host::plugins
