// The scripts a window's web view runs for it (see page_scripts.h and the
// host's README, "When a page's web process ends").
#include "host/gtk/page_scripts.h"

#include "support/log.h"

namespace kelo::host::gtk {
namespace {

constexpr const char* kLogModule = "gtk";

// What the page's scripts may hold while they wait, each way: the scripts that
// have not answered yet, and those kept for a reloading page. Past either
// bound the oldest are let go of, so a page that hangs or never comes back
// holds no more than this.
constexpr std::size_t kMaxWaitingScripts = 10000;
constexpr std::size_t kMaxWaitingBytes = std::size_t{64} << 20;

struct Question {
    std::weak_ptr<PageScripts> scripts;
    std::uint64_t number;
    std::uint64_t up_to;  // the newest script sent when it was asked
};

}  // namespace

void PageScripts::run(Script script, bool channel) {
    if (page_state_ == PageState::Up)
        evaluate({std::move(script), channel});
    else
        keep({std::move(script), channel});
}

void PageScripts::evaluate(Held script) {
    auto& waiting = scripts_.unanswered;
    const Script text = script.script;
    waiting.emplace_back(++next_script_, std::move(script));
    scripts_.unanswered_bytes += text->size();
    while (waiting.size() > kMaxWaitingScripts || scripts_.unanswered_bytes > kMaxWaitingBytes) {
        scripts_.unanswered_bytes -= waiting.front().second.script->size();
        waiting.pop_front();
    }
    send(*text, scripts_.question == 0);
}

void PageScripts::send(const std::string& text, bool ask) {
    if (!ask) {
        webkit_web_view_evaluate_javascript(view_, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    scripts_.question = ++next_question_;
    webkit_web_view_evaluate_javascript(view_, text.data(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                        nullptr, &PageScripts::on_evaluated,
                                        new Question{weak_from_this(), scripts_.question, next_script_});
}

void PageScripts::on_evaluated(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Question> question(static_cast<Question*>(p));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (auto w = question->scripts.lock(); w && w->view_)
        w->answered(question->number, question->up_to, value != nullptr);
}

void PageScripts::answered(std::uint64_t question, std::uint64_t up_to, bool ran) {
    if (question != scripts_.question) return;  // asked of a web process that has ended
    scripts_.question = 0;
    // A failure may be the web process ending before the page ran the
    // script (the engine may say so before it reports the end): nothing is
    // cleared, and the next script asks again.
    if (!ran) return;
    auto& waiting = scripts_.unanswered;
    while (!waiting.empty() && waiting.front().first <= up_to) {
        scripts_.unanswered_bytes -= waiting.front().second.script->size();
        waiting.pop_front();
    }
    // What was sent meanwhile is asked after at once, with a script that
    // does nothing: a script the page ran is not to reach a later page.
    if (!waiting.empty()) send("void 0", true);
}

void PageScripts::keep(Held script) {
    scripts_.kept_bytes += script.script->size();
    scripts_.kept.push_back(std::move(script));
    trim_kept();
}

void PageScripts::trim_kept() {
    while (scripts_.kept.size() > kMaxWaitingScripts || scripts_.kept_bytes > kMaxWaitingBytes) {
        if (scripts_.cut++ == 0)
            HLOG(Warn, kLogModule,
                 "[gtk] window `{}`: more than {} scripts or {} MiB wait for its page to reload; the oldest are dropped",
                 label_, kMaxWaitingScripts, kMaxWaitingBytes >> 20);
        scripts_.kept_bytes -= scripts_.kept.front().script->size();
        scripts_.kept.pop_front();
    }
}

void PageScripts::web_process_ended() {
    auto& kept = scripts_.kept;
    std::erase_if(kept, [&](const Held& held) {
        if (held.channel) scripts_.kept_bytes -= held.script->size();
        return held.channel;
    });
    auto& waiting = scripts_.unanswered;
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        if (it->second.channel) continue;
        scripts_.kept_bytes += it->second.script->size();
        kept.push_front(std::move(it->second));
    }
    waiting.clear();
    scripts_.unanswered_bytes = 0;
    scripts_.question = 0;
    trim_kept();
    page_state_ = PageState::Reloading;
}

void PageScripts::load_changed(WebKitLoadEvent load_event) {
    if (page_state_ == PageState::Reloading && load_event == WEBKIT_LOAD_STARTED) {
        page_state_ = PageState::Loading;
        return;
    }
    // The reloaded page's own scripts have run, and with them its listeners
    // are set up: the kept scripts go to it.
    if (page_state_ != PageState::Loading || load_event != WEBKIT_LOAD_FINISHED || !view_) return;
    page_state_ = PageState::Up;
    std::deque<Held> kept;
    kept.swap(scripts_.kept);
    scripts_.kept_bytes = 0;
    if (scripts_.cut)
        HLOG(Warn, kLogModule, "[gtk] window `{}`: {} scripts for its page were dropped while it reloaded",
             label_, scripts_.cut);
    scripts_.cut = 0;
    if (!kept.empty())
        HLOG(Info, kLogModule, "[gtk] window `{}`: the reloaded page gets the {} scripts kept for it", label_,
             kept.size());
    for (auto& script : kept) evaluate(std::move(script));
}

}  // namespace kelo::host::gtk
