// The portable card core driven by random show requests, settings, clicks,
// wheel moves, pointer moves, time and dismiss-all on the recording
// platform. After every step: never more cards listed than allowed, every
// listed card has a window and is not leaving, every window belongs to a
// live card, and every action is valid JSON of one of the three forms.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "tests/bellwick/fake_platform.h"
#include "fuzz/bellwick/check.h"

using namespace bellwick;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, size - std::min(pos, size));
        std::string out(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return out;
    }
};

const double kWidths[] = {360, 100, 0, -5, 239, 240, 5000, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e300};
// docType values as they stand inside a JSON string.
const char* const kTypes[] = {"pdf", "word", "PDF", "", "markdown", "x\\\"y"};

std::string structured_request(Input& in) {
    const int files = in.byte() % 10;
    std::string out = R"({"files":[)";
    for (int i = 0; i < files; ++i) {
        const uint8_t shape = in.byte();
        if (i) out += ",";
        out += R"({"id":")" + std::string(shape & 1 ? "" : "i") + std::to_string(i) + R"(","fileName":"n\t)" +
               std::to_string(i) + R"(","filePath":")" + (shape & 2 ? R"(C:\\d\\f)" : "/d/f") +
               R"(","docType":")" + kTypes[(shape >> 2) % 6] + "\"}";
    }
    out += "]";
    const uint8_t extra = in.byte();
    if (extra & 1) out += R"(,"subtitle":"S)" + std::to_string(extra) + "\"";
    if (extra & 2) out += R"(,"width":)" + std::to_string(static_cast<int>(extra) * 4 - 200);
    return out + "}";
}

void check_action(const std::string& text) {
    check(nlohmann::json::accept(text));
    const auto v = nlohmann::json::parse(text);
    check(v.is_object() && v.contains("action"));
    const std::string kind = v["action"];
    if (kind == "dismiss") check(text == R"({"action":"dismiss"})");
    else if (kind == "add-to-chat") check(v.size() == 2 && v["files"].is_array() && !v["files"].empty());
    else check(kind == "reveal" && v.size() == 2 && v["path"].is_string());
}

// `shown`: a show request just made a card (the limit holds from then on;
// lowered settings alone change nothing on screen).
void check_invariants(test::Harness& h, bool shown) {
    NotificationManager& m = h.manager;
    if (shown) check(static_cast<int64_t>(m.cards.size()) <= std::max<int64_t>(1, m.config.max_cards));
    std::set<const NotificationCard*> windowed;
    for (const auto& c : m.windowed) {
        check(c->hwnd != 0 && h.platform->windows.count(c->hwnd) == 1);
        windowed.insert(c.get());
    }
    check(windowed.size() == h.platform->windows.size());
    std::set<const NotificationCard*> listed;
    for (const NotificationCard* c : m.cards) {
        check(windowed.count(c) == 1 && !c->dismissing);
        check(listed.insert(c).second);
        check(c->scroll_offset >= 0 && c->scroll_offset <= std::max<int>(0, static_cast<int>(c->files.size()) - 5));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::Harness h;
    Input in{data, size};
    std::size_t seen = 0;
    for (int step = 0; step < 400 && !in.empty(); ++step) {
        const uint8_t op = in.byte();
        NotificationCard* target =
            h.manager.windowed.empty() ? nullptr : h.manager.windowed[in.byte() % h.manager.windowed.size()].get();
        bool showed = false;
        const std::size_t windows_before = h.manager.windowed.size();
        switch (op % 11) {
            case 0: h.show(structured_request(in), in.byte() & 1); showed = true; break;
            case 1: h.show(in.bytes(in.byte()), false); showed = true; break;
            case 2: {
                const double width = kWidths[in.byte() % 10];
                const double gap = static_cast<int>(in.byte()) - 20;
                const int64_t max_cards = static_cast<int>(in.byte() % 8) - 2;
                const double duration = (in.byte() % 40) / 4.0;
                h.manager.init_kit(width, gap, max_cards, duration);
                h.platform->pump(h.manager);
                break;
            }
            case 3:
                if (target) on_card_button_up(h.manager, *target, {in.byte() * 2 - 20, in.byte() * 2 - 20});
                break;
            case 4:
                if (target) on_card_wheel(h.manager, *target, (in.byte() & 1) ? 120 : -120);
                break;
            case 5:
                if (target) update_cursor(h.manager, *target, {in.byte() * 2, in.byte() * 2});
                break;
            case 6: h.platform->advance(h.manager, in.byte() * 8u); break;
            case 7:
                h.manager.dismiss_all_notifications();
                h.platform->pump(h.manager);
                break;
            case 8: h.platform->fail_create = in.byte() & 1; break;
            case 9: h.platform->dpi = (in.byte() % 4 + 2) * 48; break;
            case 10:
                if (target) {
                    PaintList list;
                    paint_card(*target, list);
                    // A card with no area (an infinite width comes out as
                    // 0 px) has no inside to draw in.
                    check(!list.empty() || target->width_px <= 0 || target->height_px <= 0);
                }
                break;
        }
        check_invariants(h, showed && h.manager.windowed.size() > windows_before);
        for (; seen < h.actions.size(); ++seen) check_action(h.actions[seen]);
    }
    h.manager.dismiss_all_notifications();
    h.platform->pump(h.manager);
    h.platform->advance(h.manager, 1000);
    check(h.manager.cards.empty() && h.manager.windowed.empty() && h.platform->windows.empty());
    return 0;
}
