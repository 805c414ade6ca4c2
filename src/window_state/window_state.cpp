// The main window's saved size and the two window-state commands.
#include "data_store/state.h"
#include "support/strict_json.h"

namespace kelo::state {

// Takes two shapes, {"width":800,"height":600} and [800,600]. Both members must be numbers, and an
// array of another length gives nothing.
std::optional<WindowState> parse_window_state(const std::string& text) {
    auto v = kelo::json::parse_strict_record(text);
    if (!v) return std::nullopt;
    WindowState out;
    if (v->is_object()) {
        auto w = v->find("width");
        auto hgt = v->find("height");
        if (w == v->end() || hgt == v->end() || !w->is_number() || !hgt->is_number()) return std::nullopt;
        out.width = w->get<double>();
        out.height = hgt->get<double>();
        return out;
    }
    if (v->is_array() && v->size() == 2 && (*v)[0].is_number() && (*v)[1].is_number()) {
        out.width = (*v)[0].get<double>();
        out.height = (*v)[1].get<double>();
        return out;
    }
    return std::nullopt;
}

std::string serialize_window_state(const WindowState& s) {
    // Writes the object shape, the first of the two that parse_window_state reads.
    return Value{{"width", s.width}, {"height", s.height}}.dump();
}

Result<Value> has_window_state(const ShellHandle& h) {
    auto v = kv_get(h, "window_state");
    // A failed read is answered with false, just like a missing entry, so the caller gets no error
    // from this command.
    return Value(v.ok() && v->has_value());
}

Result<Value> clear_window_state(const ShellHandle& h) {
    // A failed delete, in contrast, is passed on.
    if (auto s = kv_delete(h, "window_state"); !s) return std::move(s).take_error();
    return Value(nullptr);
}

}  // namespace kelo::state
