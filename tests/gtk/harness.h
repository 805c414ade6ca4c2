// A private X server and child processes for the GTK tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/wait.h"

namespace kelo::gtktest {

// A temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Xvfb on a free display number, stopped at the end.
class VirtualDisplay {
public:
    // None when no X server can be started here.
    static std::optional<VirtualDisplay> start(std::string* why);
    VirtualDisplay(VirtualDisplay&& other) noexcept;
    VirtualDisplay& operator=(VirtualDisplay&&) = delete;
    ~VirtualDisplay();
    const std::string& name() const { return name_; }  // ":N"

private:
    VirtualDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
    pid_t pid_ = -1;
    std::string name_;
};

// A child process whose standard output and error arrive as lines.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~Child();
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads lines until one satisfies pred; false when the output ends or
    // the time limit (against hangs only) passes.
    bool wait_for_line(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit,
                       std::string* found = nullptr);
    // The exit status (or 128+signal); none when it did not end in time.
    std::optional<int> wait_exit(std::chrono::seconds limit);
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool read_some(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t consumed_ = 0;
    std::optional<int> status_;
};

// A window manager (openbox) on a display, stopped at the end.
class WindowManager {
public:
    // None when openbox is missing or does not take the display in time.
    static std::unique_ptr<WindowManager> start(const std::string& display, std::string* why);
    ~WindowManager();

private:
    WindowManager() = default;
    TempDir home_;
    std::unique_ptr<Child> child_;
};

// The environment of this process without the variables a test replaces.
std::map<std::string, std::string> clean_environment();

// Writes the X server's root window to a PNG file.
bool screenshot(const std::string& display, const std::string& png_path, std::string* why);

bool write_file(const std::string& path, const std::string& text);

// Whether a line a program printed holds `part`.
bool has(const std::string& line, const std::string& part);

// Asks pred until it holds; false when it still does not at the time limit.
using kelo::testing::wait_until;

// Whether a line a program printed is a GLib warning or critical, which fails
// a test. One critical is passed over: a new tray indicator whose watcher
// answers before its own bus connection is ready asks for a proxy on a
// connection it does not have yet. That race lies inside the indicator
// library (it reads its connection field instead of the connection it was
// handed) and shows only on a loaded machine; the program lives on and makes
// the icon again.
bool glib_complaint(const std::string& line);

// A program's path in PATH; none when it is not there.
std::optional<std::string> find_program(const std::string& name);

// What valgrind writes around each error it finds in the program (see
// Program), and whether an output line is one of those.
inline constexpr const char* kValgrindErrorMarker = "KELO-VALGRIND-ERROR";
bool memory_error(const std::string& line);

}  // namespace kelo::gtktest
