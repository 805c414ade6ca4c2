// Native dialogs: messages and questions, and the file chooser for opening
// and saving. The backend shows them (GTK dialogs on the desktop, injected
// answers on the headless host); each waits on a task, never on the main
// thread. Only `open` and `save` are granted to windows; `message` and
// `confirm` exist for the page's alert and confirm, which the permission
// tables refuse.
#include <fmt/format.h>

#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "runtime/runtime.h"

namespace kelo::host::plugins {

namespace {

// The dialog script: the page's alert and confirm as native dialogs.
constexpr const char* kDialogScript = R"JS((function () {
  window.alert = function (message) { window.__KELO__.invoke('plugin:dialog|message', { message: String(message) }); };
  window.confirm = function (message) { return window.__KELO__.invoke('plugin:dialog|confirm', { message: String(message) }); };
})();)JS";

std::string text_or(const Value& obj, const char* name, std::string fallback) {
    auto v = string_member(obj, name);
    return v ? *v : std::move(fallback);
}

Result<Backend::FileDialog> file_dialog_of(const Value& args, bool save, const std::string& product) {
    const Value& o = args.contains("options") && args["options"].is_object() ? args["options"] : Value::object();
    Backend::FileDialog d;
    const bool folder = o.contains("directory") && o["directory"].is_boolean() && o["directory"].get<bool>();
    d.mode = save ? Backend::FileDialog::Mode::Save
                  : (folder ? Backend::FileDialog::Mode::OpenFolder : Backend::FileDialog::Mode::Open);
    d.title = text_or(o, "title", product);
    d.default_path = string_member(o, "defaultPath");
    d.multiple = !save && o.contains("multiple") && o["multiple"].is_boolean() && o["multiple"].get<bool>();
    if (o.contains("filters")) {
        if (!o["filters"].is_array()) return err("the dialog's filters are not a list");
        for (const auto& f : o["filters"]) {
            Backend::FileFilter filter;
            filter.name = text_or(f, "name", "");
            if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
                return err("a dialog filter has no list of extensions");
            for (const auto& e : f["extensions"]) {
                if (!e.is_string()) return err("a dialog filter has no list of extensions");
                filter.extensions.push_back(e.get<std::string>());
            }
            d.filters.push_back(std::move(filter));
        }
    }
    return d;
}

}  // namespace

Plugin dialog() {
    Plugin p;
    p.name = "dialog";
    p.page_script = kDialogScript;
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        const Value& args = json_args(call);
        auto reply = call.reply;
        auto core = h.core();
        const std::string product = h.context().product_name;
        if (command == "message" || command == "confirm") {
            auto message = required_string(args, call.name, "message");
            if (!message) {
                reply->reject(message.error());
                return true;
            }
            MessageDialog d;
            d.title = text_or(args, "title", product);
            d.message = *message;
            const std::string kind = text_or(args, "kind", "info");
            d.warning = kind == "warning" || kind == "error";
            d.buttons = {text_or(args, "okLabel", "OK")};
            if (command == "confirm") d.buttons.push_back(text_or(args, "cancelLabel", "Cancel"));
            const bool question = command == "confirm";
            rt::spawn_task([core, d, reply, question]() {
                auto pressed = core->backend().message_dialog(d);
                if (!pressed) return reply->reject(pressed.error());
                reply->resolve(question ? Value(*pressed == 0) : Value(nullptr));
            });
            return true;
        }
        if (command == "open" || command == "save") {
            const bool save = command == "save";
            auto d = file_dialog_of(args, save, product);
            if (!d) {
                reply->reject(d.error());
                return true;
            }
            rt::spawn_task([core, request = *d, reply]() {
                auto chosen = core->backend().file_dialog(request);
                if (!chosen) return reply->reject(chosen.error());
                if (!*chosen || (*chosen)->empty()) return reply->resolve(nullptr);
                if (request.multiple) return reply->resolve(Value(**chosen));
                reply->resolve((*chosen)->front());
            });
            return true;
        }
        return false;
    };
    return p;
}

}  // namespace kelo::host::plugins
