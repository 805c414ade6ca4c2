// The commands the application core serves itself.
#pragma once

#include <string>

#include "host/shell.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo::app {

struct TitlebarMetrics {
    // get_titlebar_metrics spells the JSON key out itself, so renaming this field leaves the
    // answer's key as it is.
    double trafficLightsRight = 76.0;
};

Result<Value> greet(const std::string& name);
Result<Value> get_titlebar_metrics(const TitlebarMetrics& metrics);
Result<Value> activate_main_window(const host::ShellHandle& h);
Result<Value> set_main_window_maximizable(const host::ShellHandle& h, bool maximizable);
// Callers must go on with the id returned, which may differ from candidate.
Result<Value> get_or_create_install_id(const host::ShellHandle& h, const std::string& candidate);
// Null means that no click is waiting; to empty the queue, call until null comes.
Result<Value> take_pending_apns_click();
// Requests exit with code 0.
Result<Value> pet_quit(const host::ShellHandle& h);
Result<Value> pet_prepare(const host::ShellHandle& h);
Result<Value> bwk_show_persistent_notification(const std::string& payload);
Result<Value> bwk_dismiss_all_notifications();

// The application-wide menu listener: does nothing.
void ignore_menu_event(const host::ShellHandle& h, const std::string& item_id);

}  // namespace kelo::app
