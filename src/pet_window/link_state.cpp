// What the native side last confirmed about the companion, and the two
// events that tell the web user interface about it.
#include "pet_window/pet_window.h"
#include "support/log.h"

namespace kelo::desktop {

PetLinkCell PetLink;

PetLinkState pet_link_state() {
    std::lock_guard<std::mutex> lock(PetLink.mu);
    return PetLink.state;
}

Value pet_link_json(const PetLinkState& state) {
    Value out = Value::object();
    out["seq"] = state.seq;
    out["ready"] = state.ready;
    out["visible"] = state.visible;
    out["generation"] = state.generation;
    return out;
}

void publish_companion_link_state(const ShellHandle& h, bool ready, bool visible, bool new_generation) {
    PetLinkState copy;
    {
        std::lock_guard<std::mutex> lock(PetLink.mu);
        ++PetLink.state.seq;
        if (new_generation) ++PetLink.state.generation;
        PetLink.state.ready = ready;
        PetLink.state.visible = visible;
        copy = PetLink.state;
    }
    if (auto st = h.emit_to("main", "pet:link", pet_link_json(copy)); !st)
        KLOG(Warn, "pet_window", "[pet] failed to publish link state: {}", st.error());
}

Status emit_companion_visibility(const ShellHandle& h, bool visible) { return h.emit_all("pet:visibility", Value(visible)); }

}  // namespace kelo::desktop
