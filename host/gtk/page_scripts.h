// The scripts a window's web view runs for it, kept across a new web process.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace kelo::host::gtk {

// The scripts a window sends its page (events, channel messages), across a
// new web process (main thread only). A script is held until the page has shown that it
// ran it; when the web process ends, those not shown and every script
// that comes while the page reloads wait for the reloaded page, and go to
// it, in their order, once it has loaded. The page runs its scripts in
// the order they were sent, so one answer at a time tells which have run:
// one script at a time is sent with a question, and the answer clears it
// and all sent before it.
class PageScripts : public std::enable_shared_from_this<PageScripts> {
public:
    using Script = std::shared_ptr<const std::string>;
    // `label` names the window in the log.
    explicit PageScripts(std::string label) : label_(std::move(label)) {}

    // The web view the scripts go to; null once it is gone, and then none goes.
    void set_view(WebKitWebView* view) { view_ = view; }
    // Runs a script in the page, or keeps it while the page reloads;
    // `channel`: it is a message of one of the page's channels.
    void run(Script script, bool channel);
    // The web process ended and the page is reloaded: what the ended page may
    // not have run goes to the reloaded page first, then what comes
    // meanwhile. The documents of the ended process are gone, and their
    // channels are closed with them (the window does that), so their
    // messages, run or not, are let go of here.
    void web_process_ended();
    // The page's load events: once the reloaded page has loaded, the kept
    // scripts go to it.
    void load_changed(WebKitLoadEvent load_event);

private:
    struct Held {
        Script script;
        bool channel = false;  // a channel's message
    };
    struct Scripts {
        std::deque<std::pair<std::uint64_t, Held>> unanswered;  // by number, oldest first
        std::size_t unanswered_bytes = 0;
        std::uint64_t question = 0;  // the question awaited, 0 when none
        std::deque<Held> kept;
        std::size_t kept_bytes = 0;
        std::size_t cut = 0;  // kept scripts let go of while this reload lasts
    };
    enum class PageState { Up, Reloading, Loading };  // Loading: the reload's load has started
    void evaluate(Held script);
    void send(const std::string& text, bool ask);
    void answered(std::uint64_t question, std::uint64_t up_to, bool ran);
    void keep(Held script);
    void trim_kept();
    static void on_evaluated(GObject* view, GAsyncResult* result, gpointer answer);

    std::string label_;
    WebKitWebView* view_ = nullptr;
    PageState page_state_ = PageState::Up;
    std::uint64_t next_script_ = 0;
    std::uint64_t next_question_ = 0;
    Scripts scripts_;
};

}  // namespace kelo::host::gtk
