// The card library's entry points until its drawing lands: the configuration
// and callback are kept, show requests are dropped.
#include "bellwick/bellwick.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex g_mu;
double g_width = 360, g_gap = 10, g_duration = 5;
int64_t g_max = 3;
std::atomic<bwk_action_callback> g_callback{nullptr};
std::atomic<void*> g_user{nullptr};
}  // namespace

extern "C" {
void bwk_init_kit(double width, double gap, int64_t max_cards, double duration_s) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_width = width < 240 ? 240 : width;
    g_gap = gap < 0 ? 0 : gap;
    g_max = max_cards < 1 ? 1 : max_cards;
    g_duration = duration_s < 1 ? 1 : duration_s;
}
intptr_t bwk_set_action_callback(bwk_action_callback callback, void* user) {
    g_callback.store(callback);
    g_user.store(user);
    return 0;
}
void bwk_show_file_notification(const char*, bool) {}
int32_t bwk_dismiss_all_notifications(void) { return 1; }
}
