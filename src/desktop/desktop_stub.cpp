// Stand-ins for what desktop integration does not build yet: the card
// library's action bridge, update notices, the WebView2 check and installer,
// the default-browser lookup and push tokens.
#include "desktop/desktop.h"
#include "support/log.h"
#include "support/pending.h"

namespace kelo::desktop {

extern "C" void on_notification_action(void*, const char*) {}

Result<std::string> webview2_runtime_version(const ShellHandle&) {
    return err("no WebView2 runtime on this platform");
}
void run_webview2_bootstrapper(ShellHandle, std::string) {}

Result<Value> show_update_notification(const ShellHandle&, const std::string&) { return not_yet("show_update_notification"); }
Result<Value> bwk_show_notification(const std::string&) { return not_yet("bwk_show_notification"); }
Result<Value> detect_default_browser() { return not_yet("detect_default_browser"); }
Result<Value> get_apns_token() { return Value(nullptr); }

}  // namespace kelo::desktop
