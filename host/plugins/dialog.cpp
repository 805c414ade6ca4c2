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

// A text the call may go without: the fallback when it is absent or null.
Result<std::string> text_arg(const CommandCall& call, const char* key, std::string fallback) {
    auto v = opt_arg<std::string>(call, key);
    if (!v) return std::move(v).take_error();
    return *v ? std::move(**v) : std::move(fallback);
}

Result<std::vector<Backend::FileFilter>> file_filters(const CommandCall& call, const Value& options) {
    std::vector<Backend::FileFilter> out;
    auto filters = opt_member<Sequence>(call, "options", options, "filters");
    if (!filters) return std::move(filters).take_error();
    if (!*filters) return out;
    std::size_t i = 0;
    for (const auto& f : (*filters)->value) {
        const std::string at = fmt::format("filters[{}]", i++);
        auto filter = read_kind<Map>(f);
        if (!filter) return err(invalid_arg(call, "options", fmt::format("{} for field `{}`", filter.error(), at)));
        const std::string name_at = at + ".name", extensions_at = at + ".extensions";
        auto name = opt_member<std::string>(call, "options", f, "name", {}, name_at.c_str());
        if (!name) return std::move(name).take_error();
        auto extensions = opt_member<std::vector<std::string>>(call, "options", f, "extensions", {}, extensions_at.c_str());
        if (!extensions) return std::move(extensions).take_error();
        if (!*extensions) return err("a dialog filter has no list of extensions");
        out.push_back(Backend::FileFilter{name->value_or(""), std::move(**extensions)});
    }
    return out;
}

// The chooser the call asks for; every option is read before it is shown.
Result<Backend::FileDialog> file_dialog_of(const CommandCall& call, bool save, const std::string& product) {
    auto o = options_arg(call);
    if (!o) return std::move(o).take_error();
    auto member = [&](const char* name) { return opt_member<bool>(call, "options", *o, name); };
    auto title = opt_member<std::string>(call, "options", *o, "title");
    if (!title) return std::move(title).take_error();
    auto default_path = opt_member<std::string>(call, "options", *o, "defaultPath");
    if (!default_path) return std::move(default_path).take_error();
    Backend::FileDialog d;
    d.mode = Backend::FileDialog::Mode::Save;
    if (!save) {
        // Only the open dialog picks folders or several files.
        auto folder = member("directory");
        if (!folder) return std::move(folder).take_error();
        auto multiple = member("multiple");
        if (!multiple) return std::move(multiple).take_error();
        d.mode = folder->value_or(false) ? Backend::FileDialog::Mode::OpenFolder : Backend::FileDialog::Mode::Open;
        d.multiple = multiple->value_or(false);
    }
    d.title = title->value_or(product);
    d.default_path = std::move(*default_path);
    auto filters = file_filters(call, *o);
    if (!filters) return std::move(filters).take_error();
    d.filters = std::move(*filters);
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
            const bool question = command == "confirm";
            auto message = required_string(args, call.name, "message");
            auto title = text_arg(call, "title", product);
            auto kind = text_arg(call, "kind", "info");
            auto ok_label = text_arg(call, "okLabel", "OK");
            auto cancel_label = question ? text_arg(call, "cancelLabel", "Cancel") : Result<std::string>("");
            for (const auto* r : {&message, &title, &kind, &ok_label, &cancel_label}) {
                if (!*r) {
                    reply->reject(r->error());
                    return true;
                }
            }
            MessageDialog d;
            d.title = *title;
            d.message = *message;
            d.warning = *kind == "warning" || *kind == "error";
            d.buttons = {*ok_label};
            if (question) d.buttons.push_back(*cancel_label);
            rt::spawn_task([core, d, reply, question]() {
                auto pressed = core->backend().message_dialog(d);
                if (!pressed) return reply->reject(pressed.error());
                reply->resolve(question ? Value(*pressed == 0) : Value(nullptr));
            });
            return true;
        }
        if (command == "open" || command == "save") {
            const bool save = command == "save";
            auto d = file_dialog_of(call, save, product);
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
