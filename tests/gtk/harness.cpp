/*
 * Sets up what the GTK tests run against: temporary folders, a virtual X server, a window manager,
 * and child processes whose output is gathered as lines. VirtualDisplay::start gives a display
 * name, and WindowManager::start and screenshot open their own connections to it. The window
 * manager runs as a Child in an environment from clean_environment, with a home folder of its own.
 * Each object owns the process or folder behind it and gives it up in its destructor. The start
 * functions report failure with an empty result and a reason written through why, which must point
 * to a string.
 */
#include "tests/gtk/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#if KELO_HAVE_GTK
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#endif

extern char** environ;

namespace kelo::gtktest {
namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The bound is inclusive so that the last entry ends the loop: for "/a:/b" start goes 0, 3,
    // then 6, which is past the size of 5.
    while (start <= dirs.size()) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// The pointers lead into the strings of items, so items must stay alive and unchanged until the
// spawn call returns. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelo-gtk-XXXXXX").string();
    // mkdtemp replaces the X letters in tmpl itself. On failure path_ stays empty, and the
    // destructor then removes nothing.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

std::optional<VirtualDisplay> VirtualDisplay::start(std::string* why) {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        *why = "Xvfb is not installed";
        return std::nullopt;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        *why = "no pipe";
        return std::nullopt;
    }
    // Xvfb picks a free display and writes its number to the descriptor named here, which it
    // inherits under the same number; the pipe is therefore made without close-on-exec. With
    // -noreset the server stays up when its last client leaves.
    std::vector<std::string> args = {*xvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"};
    auto argv = c_strings(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, xvfb->c_str(), &actions, nullptr, argv.data(), environ);
    // The write end is closed here next, so that the read below meets the end of the pipe if Xvfb
    // dies early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        *why = "Xvfb could not be started";
        return std::nullopt;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The short wait brings the loop back to its deadline check even when Xvfb stays silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char c;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0) break;
        if (c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    // No VirtualDisplay owns the process yet, so it has to be stopped and reaped by hand.
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        *why = "Xvfb did not report a display";
        return std::nullopt;
    }
    return VirtualDisplay(pid, ":" + number);
}

// The source gives up its pid; otherwise its destructor would stop the server that the new object
// now owns.
VirtualDisplay::VirtualDisplay(VirtualDisplay&& other) noexcept : pid_(other.pid_), name_(std::move(other.name_)) {
    other.pid_ = -1;
}

VirtualDisplay::~VirtualDisplay() {
    // A moved-from object holds -1, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display, std::string* why) {
#if KELO_HAVE_GTK
    auto openbox = find_program("openbox");
    if (!openbox) {
        *why = "openbox is not installed";
        return nullptr;
    }
    // From here on each early return destroys wm, which stops openbox first and removes its home
    // folder after, the reverse of the order of the members.
    std::unique_ptr<WindowManager> wm(new WindowManager());
    auto env = clean_environment();
    env["DISPLAY"] = display;
    env["HOME"] = wm->home_.path();  // the defaults, not a user's configuration
    env["XDG_CONFIG_HOME"] = wm->home_.path() + "/config";
    wm->child_ = std::make_unique<Child>(std::vector<std::string>{*openbox, "--sm-disable"}, env);
    if (!wm->child_->started()) {
        *why = "openbox could not be started";
        return nullptr;
    }
    // Ready once it has announced itself on the root window.
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        *why = "no connection to " + display;
        return nullptr;
    }
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // The call also succeeds when the property is not set and then gives a count of 0, so data
        // and count decide whether the window manager has announced itself.
        ready = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format,
                                   &count, &after, &data) == Success &&
                data && count == 1;
        if (data) XFree(data);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XCloseDisplay(dpy);
    if (!ready) {
        *why = "openbox did not take the display";
        return nullptr;
    }
    return wm;
#else
    (void)display;
    *why = "built without X";
    return nullptr;
#endif
}

WindowManager::~WindowManager() = default;  // the child is stopped with it

Child::Child(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copies made by dup2 as its output
    // and error lose that flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = argv_in;
    auto argv = c_strings(args);
    std::vector<std::string> env_items;
    for (const auto& [k, v] : env) env_items.push_back(k + "=" + v);
    auto envp = c_strings(env_items);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn does no search in PATH, so the first argument must be a usable path, such as
    // find_program gives.
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(fds[0]);
        return;
    }
    out_fd_ = fds[0];
}

Child::~Child() {
    // Once status_ is set the process has been reaped and its pid may belong to another one, so it
    // is not signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

// Does one poll and at most one read. True means that more may come, also after a timeout; false
// means that the output has ended.
bool Child::read_some(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        // A last line without a newline still counts as a line.
        if (!pending_.empty()) lines_.push_back(std::move(pending_));
        pending_.clear();
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    // "ab\ncd" gives the line "ab" and keeps "cd" until its newline or the end of the output
    // comes.
    while ((nl = pending_.find('\n')) != std::string::npos) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}

bool Child::wait_for_line(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit,
                          std::string* found) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The search starts at the first line each time, so a line that came before this call, or
        // that satisfied an earlier one, is found too.
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (pred(lines_[i])) {
                if (found) *found = lines_[i];
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The read that meets the end can still add a last line, hence one more look before giving
        // up.
        if (!read_some(std::chrono::milliseconds(200)) && out_fd_ < 0) {
            for (const auto& l : lines_)
                if (pred(l)) {
                    if (found) *found = l;
                    return true;
                }
            return false;
        }
    }
}

std::optional<int> Child::wait_exit(std::chrono::seconds limit) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // The wait does not block, because the output has to be read meanwhile: a child facing a
        // full pipe would hang in its write and not exit.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child ended by signal 9 gives 137. The value is kept, as a process can be reaped
            // once.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            while (read_some(std::chrono::milliseconds(50)) && out_fd_ >= 0) {
            }
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // With the output closed read_some returns at once, and the sleep keeps this loop from
        // spinning.
        if (!read_some(std::chrono::milliseconds(100))) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::map<std::string, std::string> clean_environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string item = *e;
        // The split is at the first '=', so "A=b=c" gives the key "A" and the value "b=c".
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = item.substr(0, eq);
        if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "HOME" || key.rfind("XDG_", 0) == 0 ||
            key.rfind("KELO_", 0) == 0 || key == "DBUS_SESSION_BUS_ADDRESS")
            continue;
        out[key] = item.substr(eq + 1);
    }
    // No accessibility bus in a test session.
    out["NO_AT_BRIDGE"] = "1";
    return out;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

bool screenshot(const std::string& display, const std::string& png_path, std::string* why) {
#if KELO_HAVE_GTK
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) {
        *why = "cannot open " + display;
        return false;
    }
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, root, &attrs);
    XImage* image = XGetImage(dpy, root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                              AllPlanes, ZPixmap);
    if (!image) {
        XCloseDisplay(dpy);
        *why = "XGetImage failed";
        return false;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attrs.width, attrs.height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < attrs.height; ++y) {
        // The stride counts bytes and may exceed four per pixel times the width, so each row is
        // found through it.
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < attrs.width; ++x) {
            const unsigned long px = XGetPixel(image, x, y);
            row[x] = static_cast<std::uint32_t>(px & 0xFFFFFF);
        }
    }
    cairo_surface_mark_dirty(surface);
    const bool ok = cairo_surface_write_to_png(surface, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    XDestroyImage(image);
    XCloseDisplay(dpy);
    if (!ok) *why = "cannot write " + png_path;
    return ok;
#else
    *why = "built without the GTK host";
    return false;
#endif
}

bool memory_error(const std::string& line) { return line.find(kValgrindErrorMarker) != std::string::npos; }

bool glib_complaint(const std::string& line) {
    const bool complaint = line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos;
    return complaint &&
           line.find("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed") == std::string::npos;
}

}  // namespace kelo::gtktest
