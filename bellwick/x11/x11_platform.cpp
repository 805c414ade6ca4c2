/*
 * Runs the cards' windows on one X connection: opens it, feeds input, timers and posted messages
 * to the manager, and paints what the manager's code asks for. Other threads hand messages in
 * through a locked queue and wake the loop with an eventfd; the remaining work belongs to the UI
 * thread, inside the exit gate except while it waits or runs host code. Each pass takes messages,
 * then X events, a layout if one is due, painting and timers, in that order. A request to repaint
 * sets a mark that the pass acts on later, so several requests cost one painting. A card is drawn
 * into an image first, and the image's colour-key pixels decide the shape of its window.
 */
#include "bellwick/x11/x11_platform.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_map>

#include "bellwick/core/card_input.h"
#include "bellwick/core/card_stack.h"
#include "bellwick/core/manager.h"
#include "bellwick/core/work_area.h"
#include "bellwick/x11/exit_guard.h"
#include "bellwick/x11/reveal.h"

namespace bellwick::x11 {
namespace {

// As many posted messages as a thread's queue holds before a post fails.
constexpr std::size_t kQueueLimit = 10000;
// Window sizes and positions travel as 16-bit values.
int16_t clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }
// A window side of 0 is an error in X, so the least is 1: -5 gives 1, and 40000 gives 32767.
uint16_t size16(int32_t v) { return static_cast<uint16_t>(std::clamp<int32_t>(v, 1, 32767)); }

// What the platform remembers of one card's window, so that it can answer or skip requests without
// asking the server. The width and height are those of the last painting, or of the creation
// before it.
struct CardWindow {
    Window xid = 0;
    // Not owned: the card has to stay alive until destroy_window is called for its window.
    NotificationCard* card = nullptr;
    int32_t width = 1, height = 1;
    Point position;
    // Set by anything that calls for a repaint; it stays set while the window is unmapped and is
    // cleared just before the painting.
    bool dirty = false;
    bool mapped = false;
    PointerShape cursor = PointerShape::Arrow;
    // The outline the caller asked for, in window coordinates. Each painting cuts the colour key
    // out of it afresh, so it is kept apart from the shape sent.
    std::vector<Rect> region;
    std::vector<Rect> shape;  // last shape sent
    // Starts at a value no uint8_t can have, so the first set_opacity is not mistaken for a
    // repeat.
    int alpha = -1;
};

// One planned firing in the heap. It counts only while timers_ holds the same generation for its
// window and id; otherwise it is left over from a timer killed or set again.
struct TimerEntry {
    uint64_t due;
    uint64_t generation;
    WindowId window;
    int id;
    // With std::greater this puts the earliest firing on top; of two due in the same millisecond,
    // the timer set first goes first.
    bool operator>(const TimerEntry& o) const { return due != o.due ? due > o.due : generation > o.generation; }
};

// Declared ahead because the constructor registers it, while its body needs the complete class.
void io_error_exit(Display*, void* user);

// Xlib's default reaction to a lost connection ends the process. For our
// own connection the handler returns instead, so that the exit handler
// below ends only the UI thread's loop; other connections keep whatever
// handler was in place before.
std::atomic<Display*> g_own_display{nullptr};
// The handler is one for the whole process, so the one replaced has to be kept for connections
// that are not ours.
std::atomic<XIOErrorHandler> g_previous_io_handler{nullptr};

// Returning for our own connection lets Xlib go on to the exit handler set for that display,
// io_error_exit.
int io_error_handler(Display* dpy) {
    if (dpy == g_own_display.load()) return 0;
    const XIOErrorHandler previous = g_previous_io_handler.load();
    return previous ? previous(dpy) : 0;
}

// Owns the connection and the eventfd it is given. Of its state, only the queue and closed_ are
// shared with posting threads, under queue_lock_; the windows, timers and drawing objects have no
// lock and must be touched from the UI thread alone.
class X11Platform final : public Platform {
public:
    X11Platform(Display* dpy, int event_fd) : dpy_(dpy), event_fd_(event_fd) {
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        visual_ = DefaultVisual(dpy_, screen_);
        depth_ = DefaultDepth(dpy_, screen_);
        // Set before the handler is installed, so that the handler knows this connection from its
        // first call on.
        g_own_display = dpy_;
        g_previous_io_handler = XSetIOErrorHandler(io_error_handler);
        XSetIOErrorExitHandler(dpy_, io_error_exit, this);
        // Programs started from this process, such as those that reveal a file, must not inherit
        // the connection.
        fcntl(ConnectionNumber(dpy_), F_SETFD, FD_CLOEXEC);
        int shape_event = 0, shape_error = 0;
        has_shape_ = XShapeQueryExtension(dpy_, &shape_event, &shape_error);
        // Read once: a later change of the desktop's resolution setting does not reach cards of
        // this platform.
        dpi_ = display_dpi(dpy_);
        arrow_ = XCreateFontCursor(dpy_, XC_left_ptr);
        hand_ = XCreateFontCursor(dpy_, XC_hand2);
        atom_opacity_ = XInternAtom(dpy_, "_NET_WM_WINDOW_OPACITY", False);
        atom_workarea_ = XInternAtom(dpy_, "_NET_WORKAREA", False);
        atom_type_ = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
        atom_type_notification_ = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_NOTIFICATION", False);
        // A font map of our own, held for the platform's life (not the
        // thread's default one).
        font_map_ = pango_cairo_font_map_new();
        pango_context_ = pango_font_map_create_context(font_map_);
        // Used again for each measurement; painting makes a layout of its own, so its width limit
        // and ellipsis cannot leak into measured widths.
        measure_layout_ = pango_layout_new(pango_context_);
        int event_base = 0, error_base = 0;
        // RandR's events are numbered from a base the server picks, so dispatch compares with
        // randr_event_ plus the event's own number.
        has_randr_ = XRRQueryExtension(dpy_, &randr_event_, &error_base);
        if (has_randr_) {
            int major = 0, minor = 0;
            XRRQueryVersion(dpy_, &major, &minor);
            // Monitors, as against outputs and CRTCs, came with RandR 1.5. An older server still
            // tells of changes, but monitors() gets no list from it.
            has_randr_monitors_ = major > 1 || (major == 1 && minor >= 5);
            XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        // Tells only that the extension exists; whether it is in use is asked at each layout.
        has_xinerama_ = XineramaQueryExtension(dpy_, &event_base, &error_base);
        // Other top-level windows mapped or restacked: the cards go back on
        // top. The root window resized or its monitors changed (the server
        // tells of both with a ConfigureNotify of the root), or a new work
        // area published: the cards are laid out again. Only this
        // connection's mask on the root window changes.
        XSelectInput(dpy_, root_, SubstructureNotifyMask | StructureNotifyMask | PropertyChangeMask);
    }

    // The Pango objects go before the connection. After a lost connection XCloseDisplay is left
    // out, since there is no server to talk to; otherwise closing also removes windows that are
    // still open.
    ~X11Platform() override {
        g_object_unref(measure_layout_);
        g_object_unref(pango_context_);
        g_object_unref(font_map_);
        if (!io_error_) XCloseDisplay(dpy_);
        close(event_fd_);
    }

    // Called from inside whichever Xlib call met the error. That call then returns and its caller
    // carries on, so run looks at the flag between its steps.
    void on_io_error() { io_error_ = true; }

    // False when the loop has ended or the queue is full; the message is then not moved from and
    // still belongs to the caller.
    bool post(Message& message) override {
        {
            std::lock_guard<std::mutex> guard(queue_lock_);
            if (closed_ || queue_.size() >= kQueueLimit) return false;
            queue_.push_back(std::move(message));
        }
        // Written after the message is in the queue, so a loop woken by it finds the message. The
        // eventfd stays readable until it is read, so a post that lands just before the poll still
        // ends the wait.
        const uint64_t one = 1;
        (void)!write(event_fd_, &one, sizeof one);
        return true;
    }

    // The loop's work is done inside the exit gate, one unit (a posted
    // message, an event, a window's paint, a timer) between checkpoints; it
    // lets go of the gate only while it waits.
    void run(NotificationManager& manager) override {
        // Event, message, paint and timer handling use this pointer without a check; they are
        // reached only from this loop.
        manager_ = &manager;
        ExitGate::enter();
        // Text shaping sets up the font libraries' lazy state (and their
        // exit handlers) now, so that the gate's own handler, registered
        // after them, runs before them.
        warm_up();
        ExitGate::register_exit_handler();
        while (!io_error_) {
            drain_posted();
            while (!io_error_ && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                dispatch(ev);
                ExitGate::checkpoint();
            }
            relayout_if_due();
            paint_dirty();
            fire_timers();
            if (io_error_) break;
            XFlush(dpy_);
            // Replies read during painting or layout may have brought events into Xlib's own
            // queue, where poll on the socket cannot see them. Waiting without this check could
            // leave a click unanswered until something else happened.
            if (XPending(dpy_) > 0 || has_posted()) continue;
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {event_fd_, POLLIN, 0}};
            // Worked out while the gate is still held, since it reads and trims the timer heap.
            const int timeout = poll_timeout();
            ExitGate::leave();
            poll(fds, 2, timeout);
            // Parks here for good if the exit began during the wait. The X descriptor's result
            // needs no look, as XPending reads the socket on the next pass; an interrupted poll
            // just leads to another pass.
            ExitGate::enter();
            if (fds[1].revents & POLLIN) {
                // One read sets the counter back to zero however many posts there were: three
                // posts leave 3, and the read takes them all. Left unread, it would make each
                // later poll return at once.
                uint64_t count;
                (void)!read(event_fd_, &count, sizeof count);
            }
        }
        ExitGate::leave();
        // Closing and clearing under one lock leaves no gap in which a post could succeed and its
        // message stay behind unhandled.
        std::lock_guard<std::mutex> guard(queue_lock_);
        closed_ = true;
        queue_.clear();
    }

    uint64_t tick_ms() override {
        using namespace std::chrono;
        // A steady clock, so setting the system's time neither holds timers back nor fires them
        // early.
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    int32_t system_dpi() override { return dpi_; }

    // Read afresh at every layout: the screen's size as the root window has
    // it now (Xlib's DisplayWidth and DisplayHeight keep the size the
    // connection was opened with, through any resolution change since), its
    // monitors, and the window manager's work area.
    Rect work_area() override {
        // Kept only if the root window's geometry cannot be had or has a zero side.
        int32_t sw = DisplayWidth(dpy_, screen_), sh = DisplayHeight(dpy_, screen_);
        Window root_return = 0;
        int root_x = 0, root_y = 0;
        unsigned int root_w = 0, root_h = 0, border = 0, depth = 0;
        if (XGetGeometry(dpy_, root_, &root_return, &root_x, &root_y, &root_w, &root_h, &border, &depth) && root_w &&
            root_h) {
            sw = static_cast<int32_t>(std::min<unsigned int>(root_w, 32767));
            sh = static_cast<int32_t>(std::min<unsigned int>(root_h, 32767));
        }
        std::optional<Rect> published;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, root_, atom_workarea_, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count >= 4) {
            // Xlib hands over format 32 items as longs, also where a long has 64 bits, so reading
            // them as int32_t would give wrong values.
            const auto* v = reinterpret_cast<const long*>(data);
            const auto px = [](long p) { return static_cast<int32_t>(std::clamp<long>(p, -32768, 32767)); };
            // The property holds x, y, width and height, while Rect wants edges: 0, 27, 1920, 1053
            // becomes left 0, top 27, right 1920, bottom 1080. Only the first four values are
            // read, which are the first desktop's.
            published = Rect{px(v[0]), px(v[1]), px(v[0] + v[2]), px(v[1] + v[3])};
        }
        // The property's buffer may be there even when its type or size did not suit, so it is
        // freed outside the check.
        if (data) XFree(data);
        return cards_work_area(monitors(), sw, sh, published);
    }

    // Makes the window unmapped, at the screen's corner; set_window_pos and show_window do the
    // rest. Gives 0 on failure, which is why ids start at 1.
    WindowId create_window(NotificationCard& card, int32_t width, int32_t height) override {
        XSetWindowAttributes attrs{};
        // The window manager neither frames nor places such a window, so the card stays where the
        // layout puts it, and keeping it on top is left to this class.
        attrs.override_redirect = True;
        attrs.background_pixel = WhitePixel(dpy_, screen_);
        attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask;
        attrs.cursor = arrow_;
        const Window xid =
            XCreateWindow(dpy_, root_, 0, 0, size16(width), size16(height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask | CWCursor, &attrs);
        if (xid == 0) return 0;
        XStoreName(dpy_, xid, "Bellwick");
        XClassHint hint{const_cast<char*>("bellwick"), const_cast<char*>("Bellwick")};
        XSetClassHint(dpy_, xid, &hint);
        XChangeProperty(dpy_, xid, atom_type_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&atom_type_notification_), 1);
        // Ids of our own count up and are not handed out again, while the server's may be. A late
        // request for a closed window thus finds nothing instead of a newer card.
        const WindowId id = next_id_++;
        CardWindow w;
        w.xid = xid;
        w.card = &card;
        w.width = width;
        w.height = height;
        windows_[id] = std::move(w);
        by_xid_[xid] = id;
        return id;
    }

    // Unknown ids are ignored. Both maps lose the window, so events still on their way for it are
    // dropped in dispatch. Its timers go too, which makes their heap entries stale.
    void destroy_window(WindowId id) override {
        const auto it = windows_.find(id);
        if (it == windows_.end()) return;
        XDestroyWindow(dpy_, it->second.xid);
        by_xid_.erase(it->second.xid);
        windows_.erase(it);
        for (auto t = timers_.begin(); t != timers_.end();)
            t = t->first.first == id ? timers_.erase(t) : std::next(t);
    }

    // Applied at once, so the window has its outline before the next painting narrows it to the
    // pixels drawn.
    void set_window_region(WindowId id, const std::vector<Rect>& region) override {
        if (CardWindow* w = find(id)) {
            w->region = region;
            apply_shape(*w, region);
        }
    }

    void set_opacity(WindowId id, uint8_t alpha) override {
        CardWindow* w = find(id);
        if (!w || w->alpha == alpha) return;
        w->alpha = alpha;
        // A window without the property counts as opaque, so full opacity removes it.
        if (alpha == 255) {
            XDeleteProperty(dpy_, w->xid, atom_opacity_);
            return;
        }
        // Seen through a compositing manager; without one the card is opaque.
        unsigned long value = static_cast<unsigned long>(alpha) * 0x01010101UL;
        // The property is a 32-bit fraction, and the factor repeats the byte four times: 128, or
        // 0x80, becomes 0x80808080. Format 32 again means a long in memory, hence the type of
        // value.
        XChangeProperty(dpy_, w->xid, atom_opacity_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    }

    void set_window_pos(WindowId id, int32_t x, int32_t y, int32_t width, int32_t height) override {
        CardWindow* w = find(id);
        if (!w) return;
        // The clamped place is remembered, so window_pos tells what was sent to the server,
        // without a round trip.
        w->position = {clamp16(x), clamp16(y)};
        XMoveResizeWindow(dpy_, w->xid, w->position.x, w->position.y, size16(width), size16(height));
        XRaiseWindow(dpy_, w->xid);
    }

    Point window_pos(WindowId id) override {
        CardWindow* w = find(id);
        return w ? w->position : Point{};
    }

    void show_window(WindowId id) override {
        if (CardWindow* w = find(id)) {
            XMapRaised(dpy_, w->xid);
            w->mapped = true;
            // Painting skips unmapped windows, so whatever changed before this call is drawn now.
            w->dirty = true;
        }
    }

    void invalidate(WindowId id) override {
        if (CardWindow* w = find(id)) w->dirty = true;
    }

    // Setting a timer that already runs replaces it. If generation 5 is in the heap and the timer
    // is set again as 6, the entry with 5 no longer matches and is passed over.
    void set_timer(WindowId id, int timer, uint32_t period_ms) override {
        if (!find(id)) return;
        const uint64_t generation = ++timer_generation_;
        timers_[{id, timer}] = {period_ms, generation};
        heap_.push({tick_ms() + period_ms, generation, id, timer});
    }

    // The heap entry stays behind, since a priority queue cannot drop one from its middle; stale()
    // weeds it out when it comes to the top.
    void kill_timer(WindowId id, int timer) override { timers_.erase({id, timer}); }

    void set_cursor(WindowId id, PointerShape shape) override {
        CardWindow* w = find(id);
        if (!w || w->cursor == shape) return;
        w->cursor = shape;
        XDefineCursor(dpy_, w->xid, shape == PointerShape::Hand ? hand_ : arrow_);
    }

    void reveal(const std::string& path) override { reveal_in_file_manager(path); }

    void call_host(const std::function<void()>& call) override { ExitGate::outside(call); }

    // The seam sits here and not in measure, so that the warm-up before the first card does not
    // set it off.
    int32_t text_width(const FontSpec& font, const std::u16string& text) override {
        seam_card_measuring();
        return measure(font, text);
    }

    int32_t font_height(const FontSpec& font) override {
        PangoFontDescription* desc = font_description(font);
        PangoFontMetrics* metrics =
            pango_context_get_metrics(pango_layout_get_context(measure_layout_), desc, nullptr);
        // Rounded once, after adding: 14.4 and 3.4 pixels make 17.8 and so 18, where rounding each
        // first would give 17.
        const int h = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics));
        pango_font_metrics_unref(metrics);
        pango_font_description_free(desc);
        return h;
    }

private:
    // The monitors, from RandR with its primary flag. Xinerama's heads
    // where RandR has none, or where they are not RandR's monitors: then
    // the screen is several X screens joined, of which RandR sees only the
    // first, in coordinates of its own.
    std::vector<MonitorArea> monitors() {
        std::vector<MonitorArea> randr, heads;
        if (has_randr_monitors_) {
            int n = 0;
            if (XRRMonitorInfo* list = XRRGetMonitors(dpy_, root_, True, &n)) {
                for (int i = 0; i < n; ++i)
                    randr.push_back({{list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height},
                                     list[i].primary != 0});
                XRRFreeMonitors(list);
            }
        }
        // Asked at each call. Xinerama has no primary flag, so its heads all go in as not primary.
        if (has_xinerama_ && XineramaIsActive(dpy_)) {
            int n = 0;
            if (XineramaScreenInfo* list = XineramaQueryScreens(dpy_, &n)) {
                for (int i = 0; i < n; ++i)
                    heads.push_back({{list[i].x_org, list[i].y_org, list[i].x_org + list[i].width,
                                      list[i].y_org + list[i].height},
                                     false});
                XFree(list);
            }
        }
        // The same rectangles in any order: a server may list its heads in
        // another order than its monitors.
        const auto same_rects = [](const std::vector<MonitorArea>& a, const std::vector<MonitorArea>& b) {
            // Compares rectangles alone, as the heads lack the primary flag. This form also
            // answers false for lists of different lengths.
            return std::is_permutation(a.begin(), a.end(), b.begin(), b.end(),
                                       [](const MonitorArea& x, const MonitorArea& y) { return x.rect == y.rect; });
        };
        // Two monitors side by side that both lists give, in whatever order, count as equal, and
        // RandR's list wins because it knows the primary. An empty result is allowed: the whole
        // screen is then the starting point.
        if (randr.empty() || (!heads.empty() && !same_rects(randr, heads))) return heads;
        return randr;
    }

    int32_t measure(const FontSpec& font, const std::u16string& text) {
        set_layout(measure_layout_, font, text);
        int w = 0, h = 0;
        pango_layout_get_pixel_size(measure_layout_, &w, &h);
        return w;
    }

    // The measured width and height are thrown away; only the set-up they cause matters. The error
    // flag is not needed here, as no X request is made for text.
    void warm_up() {
        const FontSpec font = font_spec(FontRole::Button, dpi_);
        measure(font, kButtonLabel);
        font_height(font);
    }

    CardWindow* find(WindowId id) {
        const auto it = windows_.find(id);
        return it == windows_.end() ? nullptr : &it->second;
    }

    bool has_posted() {
        std::lock_guard<std::mutex> guard(queue_lock_);
        return !queue_.empty();
    }

    // Takes the whole queue in one swap and handles it unlocked, so a handler may itself post
    // without deadlocking on the mutex. What is posted meanwhile waits for the next pass, which
    // has_posted brings on without a wait.
    void drain_posted() {
        std::deque<Message> batch;
        {
            std::lock_guard<std::mutex> guard(queue_lock_);
            batch.swap(queue_);
        }
        for (Message& m : batch) {
            manager_->on_manager_message(m);
            ExitGate::checkpoint();
        }
    }

    // Sends one event to the screen handling or to its card. Changes of the screen only set
    // layout_due_, so a burst of them ends in one layout.
    void dispatch(XEvent& ev) {
        if (has_randr_ && (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify)) {
            if (ev.type == randr_event_ + RRScreenChangeNotify) XRRUpdateConfiguration(&ev);
            layout_due_ = true;
            return;
        }
        if (ev.xany.window == root_) {
            if ((ev.type == ConfigureNotify && ev.xconfigure.window == root_) ||
                (ev.type == PropertyNotify && ev.xproperty.atom == atom_workarea_)) {
                if (has_randr_ && ev.type == ConfigureNotify) XRRUpdateConfiguration(&ev);
                layout_due_ = true;
                return;
            }
            // Events of the cards themselves (the raises below among them)
            // change nothing, so raising never feeds itself.
            if ((ev.type == MapNotify && !by_xid_.count(ev.xmap.window)) ||
                (ev.type == ConfigureNotify && !by_xid_.count(ev.xconfigure.window)))
                raise_cards_if_covered();
            return;
        }
        const auto it = by_xid_.find(ev.xany.window);
        // An event may arrive after its window was destroyed here; it has no entry any more and is
        // dropped.
        if (it == by_xid_.end()) return;
        const WindowId id = it->second;
        // Both maps change together, so the entry exists and the brackets do not create one.
        CardWindow& w = windows_[id];
        NotificationCard& card = *w.card;
        switch (ev.type) {
            case Expose: w.dirty = true; break;
            case ButtonPress:
                // X reports the wheel as presses of buttons 4 and 5, one press a notch; the sign
                // of the step carries the direction.
                if (ev.xbutton.button == Button4) on_card_wheel(*manager_, card, 120);
                else if (ev.xbutton.button == Button5) on_card_wheel(*manager_, card, -120);
                break;
            case ButtonRelease:
                // X sends the release to the window that got the press, even when the pointer has
                // left it, so the point may lie outside the card.
                if (ev.xbutton.button == Button1) on_card_button_up(*manager_, card, {ev.xbutton.x, ev.xbutton.y});
                break;
            case MotionNotify: update_cursor(*manager_, card, {ev.xmotion.x, ev.xmotion.y}); break;
            case EnterNotify: update_cursor(*manager_, card, {ev.xcrossing.x, ev.xcrossing.y}); break;
            default: break;
        }
    }

    // The screen or its monitors changed (one batch of events may tell of
    // one change several times): the cards shown move to their places in
    // the work area as it is now, as when a card is added.
    void relayout_if_due() {
        if (!layout_due_) return;
        // Cleared before the layout, so that a change noticed later asks for a new one.
        layout_due_ = false;
        if (manager_->cards.empty()) return;
        layout_cards(*manager_, true);
        ExitGate::checkpoint();
    }

    // Raises the mapped cards when another window is stacked above the
    // lowest of them. Whether that window is mapped is not asked: it may be
    // gone by now, and a raise too many costs nothing.
    void raise_cards_if_covered() {
        // Works on the order the server has now. From bottom to top, other, card, other is
        // covered; other, other, card is not, and nothing is raised.
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(dpy_, root_, &root_return, &parent, &children, &n)) return;
        bool card_seen = false, covered = false;
        for (unsigned int i = 0; i < n && !covered; ++i) {  // bottom to top
            const auto it = by_xid_.find(children[i]);
            if (it != by_xid_.end()) card_seen = card_seen || windows_[it->second].mapped;
            else covered = card_seen;
        }
        if (children) XFree(children);
        if (!covered) return;
        // Goes by rising id, and each raise puts its window on top, so the newest mapped card ends
        // up highest.
        for (const auto& [id, w] : windows_)
            if (w.mapped) XRaiseWindow(dpy_, w.xid);
    }

    // Milliseconds until the next live timer: -1, which poll takes as no limit, when there is
    // none, and 0 when one is overdue. Stale entries are removed first, so a killed timer does not
    // wake the loop. Waits are cut at 60000; waking early just means another pass.
    int poll_timeout() {
        while (!heap_.empty() && stale(heap_.top())) heap_.pop();
        if (heap_.empty()) return -1;
        const uint64_t now = tick_ms();
        const uint64_t due = heap_.top().due;
        return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
    }

    bool stale(const TimerEntry& e) const {
        const auto it = timers_.find({e.window, e.id});
        return it == timers_.end() || it->second.second != e.generation;
    }

    // Timers come after input and posted messages; each fires at most once
    // per pass, then counts its next period from now.
    void fire_timers() {
        const uint64_t now = tick_ms();
        // Collected before any fires: a timer with period 0 is due again at once and would
        // otherwise keep this loop from ending.
        std::vector<TimerEntry> due;
        while (!heap_.empty() && heap_.top().due <= now) {
            due.push_back(heap_.top());
            heap_.pop();
        }
        for (const TimerEntry& e : due) {
            // Asked just before firing, since an earlier timer in the same batch may have killed
            // this one or closed its window.
            if (stale(e)) continue;
            const uint32_t period = timers_[{e.window, e.id}].first;
            // Planned again before the handler runs. If the handler kills or resets the timer, the
            // generation no longer matches and this entry lapses by itself.
            heap_.push({now + period, e.generation, e.window, e.id});
            CardWindow* w = find(e.window);
            if (w) on_card_timer(*manager_, *w->card, e.id);
            ExitGate::checkpoint();
        }
    }

    void apply_shape(CardWindow& w, const std::vector<Rect>& rects) {
        // Most repaints leave the outline as it was, and comparing with the last shape sent saves
        // the request.
        if (!has_shape_ || rects == w.shape) return;
        w.shape = rects;
        std::vector<XRectangle> xr;
        xr.reserve(rects.size());
        for (const Rect& r : rects)
            xr.push_back({clamp16(r.left), clamp16(r.top), static_cast<uint16_t>(std::clamp(r.right - r.left, 0, 65535)),
                          static_cast<uint16_t>(std::clamp(r.bottom - r.top, 0, 65535))});
        XShapeCombineRectangles(dpy_, w.xid, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()), ShapeSet,
                                Unsorted);
    }

    PangoFontDescription* font_description(const FontSpec& font) {
        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, kFontFamily);
        // An absolute size is in pixels whatever resolution Pango assumes, so the DPI is not
        // applied a second time. Pango counts in 1024ths: 20 pixels are 20480.
        pango_font_description_set_absolute_size(desc, std::max(1, font.height_px) * PANGO_SCALE);
        pango_font_description_set_weight(desc, static_cast<PangoWeight>(font.weight));
        return desc;
    }

    void set_layout(PangoLayout* layout, const FontSpec& font, const std::u16string& text) {
        PangoFontDescription* desc = font_description(font);
        pango_layout_set_font_description(layout, desc);
        pango_font_description_free(desc);
        const std::string utf8 = wide_to_utf8(text);
        // The length is in bytes of UTF-8, not characters; Pango copies the text, so the local
        // string may go.
        pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        // No width and no ellipsis, which gives measuring the text's full length; painting sets
        // both afterwards.
        pango_layout_set_width(layout, -1);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_NONE);
        pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
    }

    static void set_source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

    static void round_rect_path(cairo_t* cr, const Rect& r, int32_t radius) {
        // Outline through pixel centres, as a one-pixel pen draws it.
        const double x0 = r.left + 0.5, y0 = r.top + 0.5, x1 = r.right - 0.5, y1 = r.bottom - 0.5;
        // Held to half the shorter side, so that opposite corners cannot overlap. For a 10 by 10
        // rectangle the path is 9 wide, so a radius of 4 stays and 8 becomes 4.5.
        const double rad = std::clamp<double>(radius, 0, std::min(x1 - x0, y1 - y0) / 2);
        cairo_new_sub_path(cr);
        cairo_arc(cr, x1 - rad, y0 + rad, rad, -M_PI / 2, 0);
        cairo_arc(cr, x1 - rad, y1 - rad, rad, 0, M_PI / 2);
        cairo_arc(cr, x0 + rad, y1 - rad, rad, M_PI / 2, M_PI);
        cairo_arc(cr, x0 + rad, y0 + rad, rad, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
    }

    void draw(cairo_t* cr, const PaintCommand& c) {
        switch (c.op) {
            case PaintCommand::Op::FillRect:
                cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
                set_source(cr, c.fill);
                cairo_rectangle(cr, c.rect.left, c.rect.top, c.rect.right - c.rect.left, c.rect.bottom - c.rect.top);
                cairo_fill(cr);
                break;
            case PaintCommand::Op::RoundRect:
                // No smoothing: an edge blended with the colour key would
                // leave a tinted fringe around the card.
                cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
                round_rect_path(cr, c.rect, c.radius);
                set_source(cr, c.fill);
                // Keeps the path, which the border's stroke below uses again.
                cairo_fill_preserve(cr);
                set_source(cr, c.border);
                cairo_set_line_width(cr, 1);
                cairo_stroke(cr);
                break;
            case PaintCommand::Op::Polyline:
                if (c.points.empty()) break;
                cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
                set_source(cr, c.color);
                cairo_set_line_width(cr, std::max(1, c.pen_width));
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                cairo_move_to(cr, c.points[0].x, c.points[0].y);
                for (std::size_t i = 1; i < c.points.size(); ++i) cairo_line_to(cr, c.points[i].x, c.points[i].y);
                cairo_stroke(cr);
                break;
            case PaintCommand::Op::Text: {
                const int32_t w = c.rect.right - c.rect.left, h = c.rect.bottom - c.rect.top;
                if (w <= 0 || h <= 0) break;
                cairo_save(cr);
                cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
                cairo_rectangle(cr, c.rect.left, c.rect.top, w, h);
                cairo_clip(cr);
                // Takes over the target's transformation and font options, so the text is laid out
                // for the surface it is drawn on.
                pango_cairo_update_context(cr, pango_context_);
                PangoLayout* layout = pango_layout_new(pango_context_);
                set_layout(layout, c.font_spec, c.text);
                pango_layout_set_width(layout, w * PANGO_SCALE);
                // One line; what does not fit ends in an ellipsis.
                if (c.center) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
                pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
                int lw = 0, lh = 0;
                pango_layout_get_pixel_size(layout, &lw, &lh);
                set_source(cr, c.color);
                // Centred vertically in whole pixels: a 15-pixel line in a 20-pixel box starts 2
                // below its top.
                cairo_move_to(cr, c.rect.left, c.rect.top + (h - lh) / 2);
                pango_cairo_show_layout(cr, layout);
                g_object_unref(layout);
                cairo_restore(cr);
                break;
            }
        }
    }

    // Pixels left in the colour key are cut out of the window's shape.
    std::vector<Rect> keyed_shape(cairo_surface_t* image, const CardWindow& w) {
        // Cairo has to finish its drawing before the pixels are read directly.
        cairo_surface_flush(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        const uint32_t key = (uint32_t{kColorKey.r} << 16) | (uint32_t{kColorKey.g} << 8) | kColorKey.b;
        std::vector<Rect> out;
        // Walks each row of each region rectangle, cut to the image, and gives one rectangle of
        // height 1 for each run of other colours. With the key at 0, 1, 8 and 9 of a row ten wide,
        // the run is 2 to 8, right edge excluded. The top byte of a pixel is unused in this
        // format, so it is masked off.
        for (const Rect& span : w.region) {
            for (int32_t y = std::max(0, span.top); y < std::min(span.bottom, w.height); ++y) {
                const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
                int32_t x = std::max(0, span.left);
                const int32_t end = std::min(span.right, w.width);
                while (x < end) {
                    while (x < end && (row[x] & 0xFFFFFF) == key) ++x;
                    const int32_t start = x;
                    while (x < end && (row[x] & 0xFFFFFF) != key) ++x;
                    if (x > start) out.push_back({start, y, x, y + 1});
                }
            }
        }
        return out;
    }

    void paint_dirty() {
        for (auto& [id, w] : windows_) {
            if (!w.dirty || !w.mapped) continue;
            // Cleared first, so that a repaint asked for while painting is not lost.
            w.dirty = false;
            NotificationCard& card = *w.card;
            PaintList list;
            paint_card(card, list);
            const int32_t width = size16(card.width_px), height = size16(card.height_px);
            cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
            cairo_t* cr = cairo_create(image);
            for (const PaintCommand& c : list) draw(cr, c);
            cairo_destroy(cr);
            // Must be the image's size before keyed_shape runs, which uses it as the limit for
            // reading pixels; a larger one from before would run past the image.
            w.width = width;
            w.height = height;
            // Done before the pixels are copied, so colour-key areas are outside the window by the
            // time they are sent.
            apply_shape(w, keyed_shape(image, w));
            // The window took its visual from the root, whose visual is the screen's default, so
            // visual_ describes it correctly.
            cairo_surface_t* target = cairo_xlib_surface_create(dpy_, w.xid, visual_, width, height);
            cairo_t* out = cairo_create(target);
            cairo_set_source_surface(out, image, 0, 0);
            cairo_set_operator(out, CAIRO_OPERATOR_SOURCE);
            cairo_paint(out);
            cairo_destroy(out);
            cairo_surface_flush(target);
            cairo_surface_destroy(target);
            cairo_surface_destroy(image);
            ExitGate::checkpoint();
        }
    }

    Display* dpy_;
    int event_fd_;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    bool has_shape_ = false;
    bool has_randr_ = false, has_randr_monitors_ = false, has_xinerama_ = false;
    int randr_event_ = 0;
    bool layout_due_ = false;
    int32_t dpi_ = 96;
    Cursor arrow_ = 0, hand_ = 0;
    Atom atom_opacity_ = 0, atom_workarea_ = 0, atom_type_ = 0, atom_type_notification_ = 0;
    PangoFontMap* font_map_ = nullptr;
    PangoContext* pango_context_ = nullptr;
    PangoLayout* measure_layout_ = nullptr;
    NotificationManager* manager_ = nullptr;
    bool io_error_ = false;

    // Guards queue_ and closed_ and nothing else; no handler is called with it held.
    std::mutex queue_lock_;
    std::deque<Message> queue_;
    bool closed_ = false;

    // Ordered by id, which raise_cards_if_covered relies on for its stacking.
    std::map<WindowId, CardWindow> windows_;
    std::unordered_map<Window, WindowId> by_xid_;
    WindowId next_id_ = 1;
    // Decides which timers exist; heap_ merely says when to look at them.
    std::map<std::pair<WindowId, int>, std::pair<uint32_t, uint64_t>> timers_;  // period, generation
    std::priority_queue<TimerEntry, std::vector<TimerEntry>, std::greater<TimerEntry>> heap_;
    uint64_t timer_generation_ = 0;
};

// The connection is gone: the loop ends instead of the process.
void io_error_exit(Display*, void* user) { static_cast<X11Platform*>(user)->on_io_error(); }

}  // namespace

// The resolution for text: the desktop's Xft.dpi resource if there is a usable one, else worked
// out from the screen's height.
int32_t display_dpi(Display* dpy) {
    std::string xft;
    if (const char* resources = XResourceManagerString(dpy)) {
        XrmInitialize();
        if (XrmDatabase db = XrmGetStringDatabase(resources)) {
            char* type = nullptr;
            XrmValue value{};
            // The value points into the database, so it is copied before the database is
            // destroyed. Its size includes the closing zero byte, which is left off.
            if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr)
                xft.assign(value.addr, value.size > 0 ? value.size - 1 : 0);
            XrmDestroyDatabase(db);
        }
    }
    const int screen = DefaultScreen(dpy);
    return system_dpi_from(xft.c_str(), DisplayHeight(dpy, screen), DisplayHeightMM(dpy, screen));
}

// A number at the start of the text is enough, so "192" gives 192; text without one, or a value
// outside 1 to 10000, falls through to the measured size.
int32_t system_dpi_from(const char* xft_dpi, int height_px, int height_mm) {
    if (xft_dpi && *xft_dpi) {
        char* end = nullptr;
        const double v = std::strtod(xft_dpi, &end);
        if (end != xft_dpi && std::isfinite(v) && v >= 1 && v <= 10000) return static_cast<int32_t>(std::lround(v));
    }
    if (height_px > 0 && height_mm > 0) {
        // There are 25.4 mm to the inch: 2160 pixels over 340 mm give 161.36, so 161. A height of
        // 0 mm, from a screen that does not know its size, is ruled out above.
        const double v = height_px * 25.4 / height_mm;
        if (v >= 1 && v <= 10000) return static_cast<int32_t>(std::lround(v));
    }
    return 96;
}

// Has to run on the thread that will run the loop, as that is the thread adopted here for parking.
// Gives null without a usable DISPLAY, connection or eventfd.
std::unique_ptr<Platform> open_x11_platform() {
    ExitGate::adopt_ui_thread();
    ExitGate::enter();
    // Lets go of the gate on each way out, after the platform has been built; run takes it again.
    struct Leave {
        ~Leave() { ExitGate::leave(); }
    } leave;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* dpy = XOpenDisplay(name);
    if (!dpy) return nullptr;
    // Non-blocking, so neither a post nor the loop's read can hang on it.
    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        // No platform exists yet to own the connection, so it is closed here.
        XCloseDisplay(dpy);
        return nullptr;
    }
    return std::make_unique<X11Platform>(dpy, efd);
}

}  // namespace bellwick::x11
