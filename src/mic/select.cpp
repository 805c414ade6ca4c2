/*
 * Picks the input device for a capture and renders device descriptions as JSON. Selection tries an
 * exact name among the host's capture devices first, then falls back to the host's default input.
 * Both JSON forms are filled by one template, so a key added there appears in each.
 */
#include "mic/select.h"

#include "mic/audio_host.h"
#include "support/log.h"

namespace kelo::mic {

namespace {
// Members in declaration order; a sorted JSON type puts them in byte order.
template <class J>
J capture_info_as(const CaptureInfo& info) {
    J v = J::object();
    v["sampleRate"] = info.sampleRate;
    v["deviceName"] = info.deviceName;
    v["channels"] = info.channels;
    v["deviceLabel"] = info.deviceLabel;
    v["inputSelection"] = info.inputSelection;
    v["backend"] = info.backend;
    v["aec"] = info.aec;
    return v;
}
}  // namespace

Value capture_info_json(const CaptureInfo& info) { return capture_info_as<Value>(info); }
nlohmann::json capture_info_sorted(const CaptureInfo& info) { return capture_info_as<nlohmann::json>(info); }

Result<SelectedInput> select_input_device(const std::optional<std::string>& preferred) {
    auto host = audio_host();
    // An empty name counts as no preference and goes straight to the default, without the warning.
    if (preferred && !preferred->empty()) {
        auto list = host->devices();
        // A failed listing ends the call; only a name that was not found falls back to the
        // default.
        if (!list) return err("native_devices_unavailable");
        for (const auto& device : *list) {
            if (device->direction() != Direction::Capture) continue;
            auto name = device->name();
            if (!name) continue;
            if (*name == *preferred) return SelectedInput{*preferred, "user"};
        }
        KLOG(Warn, "mic::select", "[mic-native] preferred input missing; using the system default input");
    }
    auto device = host->default_input();
    if (!device) return err("native_no_input_device");
    auto name = (*device)->name();
    if (!name) return err("native_device_name_failed");
    return SelectedInput{std::move(*name), "default"};
}

}  // namespace kelo::mic
