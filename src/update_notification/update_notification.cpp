/*
 * Builds the notice for a ready update in the current language, shows it, and passes its handle to
 * a detached thread that waits for the first response. The caller gets null once that thread has
 * started, so whatever the user does later shows up in the log and the main window, not in the
 * result. A response other than a close activates the main window and then emits an event to it,
 * in that order.
 */
#include "update_notification/update_notification.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "context/app_context.h"
#include "data_store/state.h"
#include "support/log.h"
#include "support/replace.h"

namespace kelo::desktop {
namespace {

constexpr const char* kModule = "update_notification";

// The notification service reads bodies as a small markup language.
std::string escape_markup(const std::string& text) {
    // One pass over the input, so an ampersand that an escape adds is not escaped again: "a<b&c"
    // gives "a&lt;b&amp;c".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// The rows are picked by the language's number without a bounds check, so a new language needs its
// row here, at the same position as in the enum.
const std::array<UpdateAvailableText, 9> UpdateAvailableTexts = {{
    {"Kelo Update Available", "Version {version} is ready. Click to update now."},
    {"Kelo 有可用更新", "版本 {version} 已就绪，点击立即更新。"},
    {"Kelo 有可用更新", "版本 {version} 已就緒，點一下立即更新。"},
    {"Kelo 有得更新", "版本 {version} 準備好喇，撳一下即刻更新。"},
    {"Kelo のアップデートがあります", "バージョン {version} の準備ができました。クリックして今すぐ更新してください。"},
    {"Kelo 업데이트 사용 가능", "버전 {version}이(가) 준비되었습니다. 클릭하여 지금 업데이트하세요."},
    {"Mise à jour de Kelo disponible", "La version {version} est prête. Cliquez pour mettre à jour."},
    {"Kelo-Update verfügbar", "Version {version} ist bereit. Klicken Sie, um jetzt zu aktualisieren."},
    {"Actualización de Kelo disponible", "La versión {version} está lista. Haz clic para actualizar ahora."},
}};

toast::Notice update_notice(const std::string& app_id, const std::string& version) {
    const auto& row = UpdateAvailableTexts[static_cast<std::size_t>(state::current_language())];
    toast::Notice notice;
    notice.title = row.title;
    // The version alone is escaped. The row's text goes in as written, so a translation with a
    // bare "&" or "<" would be read as markup.
    notice.body = support::replace_all(row.body, "{version}", escape_markup(version));
    notice.app_id = app_id;
    return notice;
}

void wait_for_update_notification_action(toast::NoticeHandle notice, ShellHandle h) {
    KLOG(Info, kModule, "[update-notification] waiting for native notification action");
    auto response = notice.wait_first_response();
    if (response) {
        KLOG(Info, kModule, "[update-notification] native response received: response={}", response->describe());
        // Closed is the one kind that counts as a dismissal; a response of another kind is taken
        // as a click.
        if (response->kind == toast::Response::Kind::Closed) {
            KLOG(Info, kModule, "[update-notification] notification closed without activation: reason={}",
                 toast::describe(response->reason, response->code));
        } else {
            KLOG(Info, kModule, "[update-notification] activating main window");
            if (auto st = activate_main_window_on_main_thread(h); !st) {
                KLOG(Error, kModule, "[update-notification] failed to activate main window: {}", st.error());
            } else {
                KLOG(Info, kModule, "[update-notification] main window activation returned successfully");
                // Emitted after a successful activation only; if that failed, the window hears
                // nothing of the click.
                if (auto emitted = emit_to_main_window(h, "app:update-notification-clicked"); !emitted)
                    KLOG(Error, kModule, "[update-notification] failed to emit clicked event: {}", emitted.error());
                else
                    KLOG(Info, kModule, "[update-notification] clicked event emitted to main window");
            }
        }
    }
    // The thread gives up its shell handle and the notice before the last log lines, so neither
    // may be used below. The response is a value of its own and still holds its error.
    h = ShellHandle();
    notice.release();
    if (!response)
        KLOG(Error, kModule, "[update-notification] failed to wait for native response: {}", response.error());
    KLOG(Info, kModule, "[update-notification] stopped waiting for native notification action");
}

Result<Value> show_update_notification(const ShellHandle& h, const std::string& version) {
    const std::string app_id = h.context().identifier;
    KLOG(Info, kModule, "[update-notification] show requested: version={}, identifier={}, dev={}", version, app_id,
         "false");
    auto shown = toast::toaster().show(update_notice(app_id, version));
    // No notice, no listener: the error goes back before a thread is made.
    if (!shown) return std::move(shown).take_error();
    KLOG(Info, kModule, "[update-notification] native notification shown: version={}", version);
    try {
        std::thread listener(
            [](toast::NoticeHandle notice, ShellHandle clone) {
                // Linux refuses a longer thread name outright instead of cutting it, so it is cut
                // here, to "kelo-update-not".
                const std::string name = std::string(kUpdateListenerThreadName).substr(0, 15);
                pthread_setname_np(pthread_self(), name.c_str());
                wait_for_update_notification_action(std::move(notice), std::move(clone));
            },
            std::move(*shown), h);
        // Without this the destructor of a still joinable std::thread would end the program.
        listener.detach();
    } catch (const std::system_error& e) {
        // The constructor throws when the system gives no thread. The notice is on screen by then,
        // yet the caller gets an error.
        return err(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    }
    KLOG(Info, kModule, "[update-notification] native action listener thread started");
    return Value(nullptr);
}

}  // namespace kelo::desktop
