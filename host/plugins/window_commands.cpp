// plugin:window|...: what a page may do with its own window (or the window
// its arguments name under "label"). Sizes and positions from the page are
// checked here, before they reach the window system: finite numbers only,
// sizes not negative, and every value saturated into the window system's
// signed 32-bit range.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "host/plugins/shell_commands.h"
#include "lib/args.h"
#include "lib/lib.h"

namespace kelo::host::commands {

namespace {

// A size or coordinate the page gave under key, ready for the window system.
Result<double> checked_length(const CommandCall& call, const char* key, bool size) {
    auto v = app::Args(call).number(key);
    if (!v) return std::move(v).take_error();
    const double d = *v;
    // Builds one message for both refusals, showing the argument's key, the command and the value
    // received.
    auto refuse = [&](const char* what) {
        return err(fmt::format("invalid args `{}` for command `{}`: invalid value: {}, expected {}", key, call.name,
                               Value(d).dump(), what));
    };
    // Must come before the clamp: std::max(lo, NaN) returns lo, so NaN would otherwise pass
    // silently as -2147483648.
    if (!std::isfinite(d)) return refuse("a finite number");
    if (size && d < 0) return refuse("a size of 0 or more");
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
    // Out-of-range values are clamped rather than refused, and fractions are cut toward zero:
    // 3000000000 becomes 2147483647 and -10.7 becomes -10. Callers can therefore convert the
    // result to an integer type without overflow.
    return std::trunc(std::min(hi, std::max(lo, d)));
}

Value position_json(PhysicalPosition p) { return Value{{"x", p.x}, {"y", p.y}}; }
Value size_json(PhysicalSize s) { return Value{{"width", s.width}, {"height", s.height}}; }

// Gives both the full monitor area and its work area, each as a position and a size in physical
// pixels.
Value monitor_json(const Monitor& m) {
    return Value{{"name", m.name},
                 {"position", position_json(m.position)},
                 {"size", size_json(m.size)},
                 {"workArea", Value{{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
                 {"scaleFactor", m.scale_factor}};
}

// The right and bottom edges are exclusive: a monitor at x 0 with width 1920 holds 1919 but not
// 1920, which belongs to a neighbour starting there. The sums are made in 64 bits so that a large
// position plus a size does not overflow.
bool contains(const Monitor& m, std::int64_t x, std::int64_t y) {
    return x >= m.position.x && y >= m.position.y && x < std::int64_t(m.position.x) + m.size.width &&
           y < std::int64_t(m.position.y) + m.size.height;
}

// An empty optional means that the point lies on no monitor, which is not an error; only a failed
// monitor query is. Where monitors overlap, the first in the list wins.
Result<std::optional<Monitor>> monitor_at(const ShellHandle& h, std::int64_t x, std::int64_t y) {
    auto all = h.monitors();
    if (!all) return std::move(all).take_error();
    for (const auto& m : *all)
        if (contains(m, x, y)) return std::optional<Monitor>(m);
    return std::optional<Monitor>{};
}

// The monitor under the window's centre.
Result<std::optional<Monitor>> current_monitor(const ShellHandle& h, const WindowPtr& w) {
    auto pos = w->outer_position();
    if (!pos) return std::move(pos).take_error();
    auto size = w->outer_size();
    if (!size) return std::move(size).take_error();
    // A window at x 1800 that is 400 wide has its centre at 2000, so with two 1920-wide monitors
    // side by side it counts as being on the second, though its left edge is on the first.
    return monitor_at(h, std::int64_t(pos->x) + size->width / 2, std::int64_t(pos->y) + size->height / 2);
}

Value optional_monitor(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Value(nullptr); }

// Turns any typed result into a reply value: an error passes through unchanged, and to_json sees
// only a value that exists.
template <class T, class F>
Result<Value> query(const Result<T>& r, F to_json) {
    if (!r) return err(r.error());
    return Value(to_json(*r));
}

// For actions that have nothing to return: success becomes null, so the page's call still
// resolves.
Result<Value> done(Status st) {
    if (!st) return std::move(st).take_error();
    return Value(nullptr);
}

// The member pointer picks one field from the window's flags, which lets a single function serve
// all rows of kFlagQueries.
Result<Value> flag(const WindowPtr& w, bool WindowFlags::*member) {
    auto f = w->flags();
    if (!f) return std::move(f).take_error();
    return Value((*f).*member);
}

Result<Value> toggle_maximize(const WindowPtr& w, bool only_when_allowed) {
    auto f = w->flags();
    if (!f) return std::move(f).take_error();
    // Reached with true only for internal_toggle_maximize. A window that may not be maximized or
    // resized is left as it is, and the call resolves with null instead of failing.
    if (only_when_allowed && !(f->maximizable && f->resizable)) return Value(nullptr);
    return done(f->maximized ? w->unmaximize() : w->maximize());
}

Result<Value> center(const ShellHandle& h, const WindowPtr& w) {
    auto on = current_monitor(h, w);
    if (!on) return std::move(on).take_error();
    std::optional<Monitor> m = *on;
    // The window's centre can lie outside every monitor, for example when it was dragged mostly
    // off screen; the primary monitor is used then.
    if (!m) {
        auto primary = h.primary_monitor();
        if (!primary) return std::move(primary).take_error();
        m = *primary;
    }
    if (!m) return err("no monitor to centre the window on");
    auto size = w->outer_size();
    if (!size) return std::move(size).take_error();
    // Guards the divisions below against a scale of zero or less by treating it as 1.
    const double s = m->scale_factor > 0 ? m->scale_factor : 1.0;
    // The outer size is in physical pixels and is converted to logical units first: 1600 pixels at
    // scale 2 are passed as 800.
    return done(w->set_position(app::centre_on_monitor(size->width / s, size->height / s, *m)));
}

// Both values are checked before the window is touched, so a bad height does not leave a changed
// width behind. The numbers are logical units, not physical pixels.
Result<Value> set_size(const CommandCall& call, const WindowPtr& w) {
    auto width = checked_length(call, "width", true);
    if (!width) return std::move(width).take_error();
    auto height = checked_length(call, "height", true);
    if (!height) return std::move(height).take_error();
    return done(w->set_size(LogicalSize{*width, *height}));
}

// Unlike sizes, coordinates may be negative, since a monitor can lie to the left of or above the
// origin.
Result<Value> set_position(const CommandCall& call, const WindowPtr& w) {
    auto x = checked_length(call, "x", false);
    if (!x) return std::move(x).take_error();
    auto y = checked_length(call, "y", false);
    if (!y) return std::move(y).take_error();
    return done(w->set_position_logical(LogicalPosition{*x, *y}));
}

// Shared by the commands that set a single switch; the caller passes the Window method, and the
// page gives the new state under "value".
Result<Value> set_bool(const CommandCall& call, Status (Window::*setter)(bool), const WindowPtr& w) {
    auto v = app::Args(call).boolean("value");
    if (!v) return std::move(v).take_error();
    return done(((*w).*setter)(*v));
}

Result<Value> monitor_from_point(const CommandCall& call) {
    auto x = checked_length(call, "x", false);
    if (!x) return std::move(x).take_error();
    auto y = checked_length(call, "y", false);
    if (!y) return std::move(y).take_error();
    // The point is compared with monitor positions, so it is in physical pixels, unlike the
    // logical coordinates of set_position. The casts are in range because checked_length has
    // already clamped both values.
    auto m = monitor_at(call.handle(), static_cast<std::int64_t>(*x), static_cast<std::int64_t>(*y));
    return query(m, optional_monitor);
}

// Serves twice: window_command uses the names to recognise a command, and on_window uses the
// members to answer it. A new flag query needs only a row here.
const std::pair<const char*, bool WindowFlags::*> kFlagQueries[] = {
    {"is_visible", &WindowFlags::visible},         {"is_minimized", &WindowFlags::minimized},
    {"is_maximized", &WindowFlags::maximized},     {"is_focused", &WindowFlags::focused},
    {"is_fullscreen", &WindowFlags::fullscreen},   {"is_decorated", &WindowFlags::decorated},
    {"is_resizable", &WindowFlags::resizable},     {"is_maximizable", &WindowFlags::maximizable},
    {"is_minimizable", &WindowFlags::minimizable}, {"is_closable", &WindowFlags::closable},
    {"is_focusable", &WindowFlags::focusable},     {"is_always_on_top", &WindowFlags::always_on_top},
    {"is_enabled", &WindowFlags::enabled},
};

// The commands that act on a window, besides the flag queries.
const std::string kActions[] = {"show", "hide", "close", "set_focus", "minimize", "maximize", "unmaximize",
                                "toggle_maximize", "internal_toggle_maximize", "center", "start_dragging", "set_size",
                                "set_position", "set_resizable", "set_focusable", "inner_size", "outer_size",
                                "inner_position", "outer_position", "scale_factor", "title", "theme",
                                "cursor_position", "current_monitor"};

// The commands that need no window.
std::optional<Result<Value>> shell_wide(const ShellHandle& h, const std::string& command, const CommandCall& call) {
    // An empty optional from this function means that the command is not one of these; a command
    // that was recognised but failed returns a Result holding the error.
    if (command == "get_all_windows") {
        Value labels = Value::array();
        for (const auto& w : h.windows()) labels.push_back(w->label());
        return Result<Value>(labels);
    }
    if (command == "available_monitors") {
        return query(h.monitors(), [](const std::vector<Monitor>& all) {
            Value out = Value::array();
            for (const auto& m : all) out.push_back(monitor_json(m));
            return out;
        });
    }
    if (command == "primary_monitor") return query(h.primary_monitor(), optional_monitor);
    if (command == "monitor_from_point") return monitor_from_point(call);
    return std::nullopt;
}

std::optional<Result<Value>> on_window(const ShellHandle& h, const std::string& command, const CommandCall& call,
                                       const WindowPtr& w) {
    // The table's names are compared as text, since command is a std::string. The flag queries
    // need no branch of their own below.
    for (const auto& [name, member] : kFlagQueries)
        if (command == name) return flag(w, member);
    if (command == "show") return done(w->show());
    if (command == "hide") return done(w->hide());
    if (command == "close") return done(w->close());
    if (command == "set_focus") return done(w->set_focus());
    if (command == "minimize") return done(w->minimize());
    if (command == "maximize") return done(w->maximize());
    if (command == "unmaximize") return done(w->unmaximize());
    // The two toggles differ only in the flag: the plain one acts regardless of whether the window
    // allows maximizing, the internal one respects it.
    if (command == "toggle_maximize") return toggle_maximize(w, false);
    if (command == "internal_toggle_maximize") return toggle_maximize(w, true);
    if (command == "center") return center(h, w);
    if (command == "start_dragging") return done(w->start_dragging());
    if (command == "set_size") return set_size(call, w);
    if (command == "set_position") return set_position(call, w);
    if (command == "set_resizable") return set_bool(call, &Window::set_resizable, w);
    if (command == "set_focusable") return set_bool(call, &Window::set_focusable, w);
    if (command == "inner_size") return query(w->inner_size(), size_json);
    if (command == "outer_size") return query(w->outer_size(), size_json);
    if (command == "inner_position") return query(w->inner_position(), position_json);
    if (command == "outer_position") return query(w->outer_position(), position_json);
    // Numbers and strings convert to Value by themselves, so these lambdas return their argument
    // unchanged just to fit query.
    if (command == "scale_factor") return query(w->scale_factor(), [](double s) { return s; });
    if (command == "title") return query(w->title(), [](const std::string& t) { return t; });
    if (command == "theme") return query(w->theme(), [](const std::string& t) { return t; });
    if (command == "cursor_position") return query(w->cursor_position(), position_json);
    if (command == "current_monitor") return query(current_monitor(h, w), optional_monitor);
    return std::nullopt;
}

}  // namespace

bool window_command(const ShellHandle& h, const std::string& command, CommandCall& call) {
    // Asked first, so that these commands work without resolving a target window, which could
    // fail.
    if (auto r = shell_wide(h, command, call)) {
        answer(call, std::move(*r));
        return true;
    }
    // Settled before the window is looked up, so an unknown command returns false instead of being
    // rejected for a missing window.
    bool known = std::find(std::begin(kActions), std::end(kActions), command) != std::end(kActions);
    for (const auto& q : kFlagQueries) known = known || command == q.first;
    if (!known) return false;
    auto w = target_window(call);
    if (!w) {
        call.reply->reject(w.error());
        return true;
    }
    // A name added to kActions needs a branch in on_window too: without one the result is empty,
    // no answer is sent here, and the command still counts as handled.
    if (auto r = on_window(h, command, call, *w)) answer(call, std::move(*r));
    return true;
}

}  // namespace kelo::host::commands
