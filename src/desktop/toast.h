// The toast layer: short desktop notices with a title, a body and optional
// actions, and the user's first response to each. The program shows a notice
// through `toaster()`, gets a NoticeHandle, and may wait on it (on any thread
// but the main one) for the first response. On Linux the notices go to the
// desktop notification service; tests install a recording fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/one_shot.h"
#include "support/result.h"

namespace kelo::desktop::toast {

struct NoticeAction {
    std::string id;     // what a response names when this action is chosen
    std::string label;  // the button's text
};

struct Notice {
    std::string title;
    std::string body;
    // The application the desktop attributes the notice to.
    std::string app_id;
    // An icon name or file; none: the running program's own (its file name).
    std::optional<std::string> icon;
    // Buttons. A click on the notice itself answers Default without one.
    std::vector<NoticeAction> actions;
};

enum class CloseReason { Expired, Dismissed, CloseAction, Other };

// The user's first reaction to a notice.
struct Response {
    enum class Kind { Default, Action, Reply, Closed };
    Kind kind = Kind::Default;
    std::string text;                         // Action: the action id; Reply: the reply
    CloseReason reason = CloseReason::Other;  // Closed
    std::uint32_t code = 0;                   // Closed with Other: the service's reason code

    static Response activated();
    static Response action(std::string id);
    static Response reply(std::string text);
    static Response closed(CloseReason reason, std::uint32_t code = 0);

    // "Default", "Action(\"id\")", "Reply(\"text\")", "Closed(Dismissed)",
    // "Closed(Other(7))": texts in debug quoting.
    std::string describe() const;
    bool operator==(const Response&) const = default;
};

// "Expired", "Dismissed", "CloseAction" or "Other(<code>)".
std::string describe(CloseReason reason, std::uint32_t code);

// The text a wait fails with when the facility ends a notice's responses
// without one.
inline constexpr const char* kNoResponse = "failed to get notification response: receiving on a closed channel";

// Where a notice's first response arrives. The facility puts the response
// (from its own thread) or closes it when none will come; the handle's owner
// waits on it.
using ResponseSource = support::OneShot<Response>;

// A shown notice. Move-only; releasing it (or its destruction) ends the
// program's interest in the notice, which stays on screen as the desktop
// keeps it.
class NoticeHandle {
public:
    NoticeHandle() = default;
    NoticeHandle(std::shared_ptr<ResponseSource> source, std::function<void()> on_release);
    NoticeHandle(NoticeHandle&& other) noexcept;
    NoticeHandle& operator=(NoticeHandle&& other) noexcept;
    NoticeHandle(const NoticeHandle&) = delete;
    NoticeHandle& operator=(const NoticeHandle&) = delete;
    ~NoticeHandle() { release(); }

    bool valid() const { return source_ != nullptr; }
    // Waits without a time limit for the notice's first response; fails with
    // kNoResponse when none will come (or the handle is empty).
    Result<Response> wait_first_response();
    void release();

private:
    std::shared_ptr<ResponseSource> source_;
    std::function<void()> on_release_;
};

class Toaster {
public:
    virtual ~Toaster() = default;
    // Shows the notice; fails with the facility's text when it cannot.
    virtual Result<NoticeHandle> show(const Notice& notice) = 0;
};

// The process-wide facility: the desktop's notification service unless a
// test installed another.
Toaster& toaster();
// Installs a replacement (nullptr restores the desktop's); for tests.
void set_toaster(std::shared_ptr<Toaster> replacement);

// The desktop notification service (libnotify over D-Bus). Its work runs on
// a thread of its own with its own main context, so responses arrive whether
// or not a GTK main loop runs.
std::shared_ptr<Toaster> make_desktop_toaster();

}  // namespace kelo::desktop::toast
