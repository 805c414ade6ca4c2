/* Bellwick: notification cards. Plain C entry points; none reports failure. */
#ifndef BELLWICK_H
#define BELLWICK_H

#include <stdbool.h>
#include <stdint.h>

/* The library is built with hidden visibility; these are its only exports. */
#if defined(__GNUC__)
#define BWK_API __attribute__((visibility("default")))
#else
#define BWK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*bwk_action_callback)(void* user, const char* action_json);

BWK_API void bwk_init_kit(double width, double gap, int64_t max_cards, double duration_s);
BWK_API void bwk_set_action_callback(bwk_action_callback callback, void* user);
BWK_API void bwk_show_file_notification(const char* json, bool sticky);
BWK_API int32_t bwk_dismiss_all_notifications(void);

#ifdef __cplusplus
}
#endif

#endif
