/*
 * Carries calls from other threads to one UI thread that works on the cards. The entry points pack
 * their arguments into a Message; post starts the thread on first use, waits for its platform and
 * queues the message there, and on_manager_message carries it out. The lock covers the start-up
 * flags and the window pointer, while the action callback is swapped through an atomic pointer.
 */
#include "bellwick/core/manager.h"

#include <chrono>
#include <cstring>

#include "bellwick/core/card_stack.h"
#include "bellwick/core/json_reader.h"

namespace bellwick {

NotificationManager::NotificationManager(PlatformFactory factory, ThreadStarter start_thread)
    : factory_(std::move(factory)), start_thread_(std::move(start_thread)) {}

NotificationManager::~NotificationManager() {
    // Replaced slots are freed only here, because a reader may still be using one after a newer
    // slot is installed.
    for (CallbackSlot* s = action_slot_.load(); s;) {
        CallbackSlot* older = s->older;
        delete s;
        s = older;
    }
}

void NotificationManager::ensure_ui_thread() {
    std::unique_lock<std::mutex> guard(lock_);
    if (!started_) {
        // Set before the attempt, so the thread is started at most once, even if starting it
        // throws.
        started_ = true;
        try {
            start_thread_([this] { ui_thread_main(); });
        } catch (...) {
            // No thread: report ready without a platform, so that every
            // call from now on drops its request at once.
            ready_ = true;
        }
    }
    // The deadline is fixed outside the loop, so early wakeups cannot stretch the two seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    while (!ready_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Waiting releases the lock, which the UI thread needs to set ready_. After a timeout,
        // post finds no window and drops the message.
        ready_signal_.wait_for(guard, left);
    }
}

bool NotificationManager::ready() {
    std::lock_guard<std::mutex> guard(lock_);
    return ready_;
}

bool NotificationManager::started() {
    std::lock_guard<std::mutex> guard(lock_);
    return started_;
}

void NotificationManager::ui_thread_main() {
    std::unique_ptr<Platform> platform = factory_ ? factory_() : nullptr;
    platform_ = platform.get();
    {
        std::lock_guard<std::mutex> guard(lock_);
        owned_platform_ = std::move(platform);
        manager_window_ = platform_;
        // Set even when the factory gives no platform, so callers do not wait out the deadline.
        ready_ = true;
    }
    ready_signal_.notify_all();
    if (platform_) platform_->run(*this);
}

bool NotificationManager::post(Message& message) {
    ensure_ui_thread();
    Platform* window = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        window = manager_window_;
    }
    return window && window->post(message);
}

void NotificationManager::init_kit(double width, double gap, int64_t max_cards, double duration_s) {
    Message m;
    m.kind = Message::Configure;
    m.config = std::make_unique<KitConfig>(KitConfig{width, gap, max_cards, duration_s});
    post(m);
}

void NotificationManager::set_action_callback(bwk_action_callback callback, void* user) {
    // Callback and user are published together in one slot, so a reader cannot pair one
    // registration's callback with another's user.
    auto* slot = new CallbackSlot{callback, user, nullptr};
    // `older` is only for freeing; readers never follow it.
    slot->older = action_slot_.exchange(slot, std::memory_order_acq_rel);
}

void NotificationManager::show_file_notification(const char* json, bool sticky) {
    if (!json) return;
    Message m;
    m.kind = Message::Show;
    // The text is copied, so the caller's buffer need only last for this call.
    m.request = std::make_unique<ShowRequest>(ShowRequest{std::string(json, std::strlen(json)), sticky});
    post(m);
}

int32_t NotificationManager::dismiss_all_notifications() {
    Message m;
    m.kind = Message::DismissAll;
    // 1 means the request was queued, not that the cards are gone.
    return post(m) ? 1 : 0;
}

void NotificationManager::invoke_action_callback(const std::string& action) {
    const CallbackSlot* slot = action_slot_.load(std::memory_order_acquire);
    if (!slot || !slot->callback) return;
    // Captures action by reference, so the call must not outlive this function.
    const auto call = [slot, &action] { slot->callback(slot->user, action.c_str()); };
    if (platform_) platform_->call_host(call);
    else call();
}

void NotificationManager::on_manager_message(Message& message) {
    switch (message.kind) {
        case Message::Configure:
            if (message.config) config = clamp_config(*message.config);
            break;
        case Message::Show: {
            if (!message.request) break;
            FileNotificationPayload parsed;
            if (!parse_show_request(message.request->json, parsed)) break;
            while (!cards.empty() && static_cast<int64_t>(cards.size()) >= config.max_cards) {
                NotificationCard* oldest = cards.front();
                dismiss_card(*this, *oldest);
                // dismiss_card normally unlists the card; if the front is unchanged it did
                // nothing, and without this break the loop would never end.
                if (!cards.empty() && cards.front() == oldest) break;
            }
            const double width = parsed.has_width ? parsed.width : config.width;
            auto card = std::make_unique<NotificationCard>(parsed, message.request->sticky, width);
            // If this fails, card still owns the object and frees it at the end of the block.
            create_card_window(*this, card);
            break;
        }
        case Message::DismissAll: {
            // Iterates over a copy, since dismiss_card erases from cards.
            const std::vector<NotificationCard*> listed = cards;
            for (NotificationCard* card : listed) dismiss_card(*this, *card);
            break;
        }
    }
    message.config.reset();
    message.request.reset();
}

}  // namespace bellwick
