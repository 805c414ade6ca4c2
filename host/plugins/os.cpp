// OS information: what the page may know of the system it runs on, from
// uname and the locale of the environment.
#include <sys/utsname.h>

#include "host/plugins/plugins.h"

namespace kelo::host::plugins {

// Takes the first non-empty variable and looks no further, so LC_ALL=C gives nullopt even when
// LANG names a language. "de_DE.UTF-8" becomes "de-DE".
std::optional<std::string> locale_tag(const std::function<std::optional<std::string>(const std::string&)>& env) {
    std::string raw;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env(name); v && !v->empty()) {
            raw = *v;
            break;
        }
    }
    // Cuts charset and modifier before the comparison, so "C.UTF-8" counts as "C"; with neither
    // present, find_first_of gives npos and substr keeps the whole value.
    raw = raw.substr(0, raw.find_first_of(".@"));
    if (raw.empty() || raw == "C" || raw == "POSIX") return std::nullopt;
    for (auto& c : raw)
        if (c == '_') c = '-';
    return raw;
}

namespace {

std::string arch_name(std::string machine) {
    if (machine == "amd64") return "x86_64";
    if (machine == "arm64") return "aarch64";
    // Matches names such as i386 and i686: an "i", one free character, then "86".
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0) return "x86";
    return machine;
}

}  // namespace

// Calls uname on each command; when it fails, only arch and version fall back to "unknown", as the
// others use no uname field. An unhandled command returns false without touching the reply, and a
// locale without a tag resolves to null.
Plugin os() {
    Plugin p;
    p.name = "os";
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        utsname u{};
        const bool have_uname = ::uname(&u) == 0;
        if (command == "platform" || command == "os_type") {
            call.reply->resolve("linux");
        } else if (command == "family") {
            call.reply->resolve("unix");
        } else if (command == "exe_extension") {
            call.reply->resolve("");
        } else if (command == "arch") {
            call.reply->resolve(have_uname ? arch_name(u.machine) : std::string("unknown"));
        } else if (command == "version") {
            call.reply->resolve(have_uname ? std::string(u.release) : std::string("unknown"));
        } else if (command == "locale") {
            auto tag = locale_tag([&h](const std::string& n) { return h.env(n); });
            call.reply->resolve(tag ? Value(*tag) : Value(nullptr));
        } else {
            return false;
        }
        return true;
    };
    return p;
}

}  // namespace kelo::host::plugins
