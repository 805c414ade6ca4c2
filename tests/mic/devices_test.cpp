// Device identity, selection, listing and the output snapshot; the commands
// through the dispatcher as the web user interface calls them.
#include <gtest/gtest.h>

#include "mic/mic.h"
#include "mic/output.h"
#include "mic_test_util.h"
#include "support/log.h"
#include "tests/core/test_app.h"

namespace kelo::mic {
namespace {

using testing::FakeHostTest;

// Pins the ids to known MD5 digests: an input takes the first 8 hex digits and an output the first
// 12, so the digest of "abc" gives 90015098 and 900150983cd2. Changing either length or the hash
// would change the ids of every device.
TEST(DeviceIds, DigestPrefixes) {
    EXPECT_EQ(input_device_id("abc"), "input-90015098");
    EXPECT_EQ(output_device_id("abc"), "output-900150983cd2");
    EXPECT_EQ(input_device_id(""), "input-d41d8cd9");
    // UTF-8 bytes as they are: no trimming, no case change.
    EXPECT_EQ(input_device_id("Mikrofon (Gerät)"), "input-" + md5_hex("Mikrofon (Gerät)").substr(0, 8));
    EXPECT_NE(input_device_id("Mic"), input_device_id("mic"));
    EXPECT_NE(input_device_id("Mic"), input_device_id(" Mic"));
    // A name much longer than MD5's 64-byte block still gives 32 hex digits.
    EXPECT_EQ(md5_hex(std::string(1000, 'a')).size(), 32u);
}

// The sample sits in the low 24 bits and is converted in place. Bit 23 is the sign and the top
// byte is ignored, whatever it holds: 0x00800000 becomes -8388608, 0x7F000001 becomes 1 and
// 0x12FFFFFE becomes -2.
TEST(HostLayer, TwentyFourBitSamplesAreSignExtended) {
    std::int32_t samples[] = {0x00FFFFFF, 0x00800000, 0x007FFFFF, 0x7F000001, static_cast<std::int32_t>(0xFF000000u),
                              0x00000000, static_cast<std::int32_t>(0x12FFFFFEu)};
    sign_extend_24in32(samples, 7);
    const std::int32_t want[] = {-1, -8388608, 8388607, 1, 0, 0, -2};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(samples[i], want[i]) << i;
}

// The capture is a member, so it is already running when SetUp installs the fake host and covers
// the whole test.
class Devices : public FakeHostTest {
protected:
    log::ScopedCapture logs;
};

// A preference must equal an input's name byte for byte: another case, a trailing space or the
// name of an output falls back to the default with a warning. No preference and an empty one are
// the same and do not warn. Asking for "Mic" by name gives "user", although it is also the
// default.
TEST_F(Devices, SelectionTable) {
    auto out = testing::output("Speakers");
    auto twin = testing::input("Mic", {16000, 1, SampleFormat::I16});
    auto usb = testing::input("USB Mic");
    // Two inputs carry the name "Mic", so a preference for it has more than one match, and an
    // output comes first, so taking the first device would be wrong.
    host->set_devices({out, mic, usb, twin});
    const struct {
        std::optional<std::string> preferred;
        std::string name, selection;
        bool warns;
    } cases[] = {
        {std::nullopt, "Mic", "default", false},   {std::string(), "Mic", "default", false},
        {std::string("USB Mic"), "USB Mic", "user", false}, {std::string("usb mic"), "Mic", "default", true},
        {std::string("USB Mic "), "Mic", "default", true},   {std::string("Speakers"), "Mic", "default", true},
        {std::string("Mic"), "Mic", "user", false},
    };
    for (const auto& c : cases) {
        // Drops the records of the case before, or its warning would count for this one.
        logs.sink().clear();
        auto s = select_input_device(c.preferred);
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ(s->name, c.name);
        EXPECT_EQ(s->selection, c.selection);
        EXPECT_EQ(logs.contains(log::Level::Warn, "[mic-native] preferred input missing; using the system default input"),
                  c.warns)
            << c.preferred.value_or("(none)");
    }
    for (const auto& rec : logs.records()) EXPECT_EQ(rec.target, "kelo_agent_desktop_lib::mic::select");
}

TEST_F(Devices, SelectionFailures) {
    // A preference has to be looked up in the device list, so a failing list is an error there and
    // not a reason to fall back.
    host->fail_devices(true);
    EXPECT_EQ(select_input_device(std::string("Mic")).error(), "native_devices_unavailable");
    EXPECT_TRUE(select_input_device(std::nullopt));  // no list needed without a preference
    host->fail_devices(false);
    host->set_default_input(std::nullopt);
    // The missing preference is warned about first and the fallback to the default then fails, so
    // this path leaves both a warning and an error.
    EXPECT_EQ(select_input_device(std::string("Other")).error(), "native_no_input_device");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "[mic-native] preferred input missing; using the system default input"));
    host->set_default_input("Mic");
    // The host holds the same device object, so the change takes effect without setting the list
    // again.
    mic->name_fails = true;
    EXPECT_EQ(select_input_device(std::nullopt).error(), "native_device_name_failed");
    // An unreadable name never matches a preference.
    EXPECT_EQ(select_input_device(std::string("Mic")).error(), "native_device_name_failed");
}

// An input without a configuration is left out, while one without a readable name stays, with an
// empty label and the id of the empty string. The order is the host's own, and outputs are
// skipped.
TEST_F(Devices, ListingHasEveryUsableInputInOrderWithSortedKeys) {
    auto nameless = testing::input("ignored", {22050, 1, SampleFormat::I16});
    nameless->name_fails = true;
    auto unusable = testing::input("No Config");
    unusable->config.reset();
    host->set_devices({testing::output("Speakers"), mic, unusable, nameless});
    auto list = list_audio_devices(false);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->dump(),
              "[{\"aec\":false,\"backend\":\"pulseaudio\",\"channels\":2,\"deviceLabel\":\"Mic\",\"deviceName\":\"" +
                  input_device_id("Mic") +
                  "\",\"inputSelection\":\"list\",\"sampleRate\":48000},"
                  "{\"aec\":false,\"backend\":\"pulseaudio\",\"channels\":1,\"deviceLabel\":\"\",\"deviceName\":"
                  "\"input-d41d8cd9\",\"inputSelection\":\"list\",\"sampleRate\":22050}]");
    // Having no inputs is an empty list and not an error; the error is kept for a host that cannot
    // list its devices.
    host->set_devices({testing::output("Speakers")});
    EXPECT_EQ(list_audio_devices(false)->dump(), "[]");
    host->fail_devices(true);
    EXPECT_EQ(list_audio_devices(false).error(), "native_devices_unavailable");
    EXPECT_TRUE(logs.records().empty());
}

// With true the call answers one object for the default output in place of a list. The faults are
// piled up without being undone, so each new error shows which check comes first: a default
// output, then its configuration, then its name.
TEST_F(Devices, OutputSnapshotAndItsFailuresInOrder) {
    auto speakers = testing::output("Speakers", {44100, 2, SampleFormat::F32});
    host->set_devices({mic, speakers});
    auto snap = list_audio_devices(true);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->dump(), "{\"channels\":2,\"deviceName\":\"" + output_device_id("Speakers") + "\",\"sampleRate\":44100}");

    speakers->name_fails = true;
    EXPECT_EQ(list_audio_devices(true).error(), "native_output_name_failed");
    speakers->config.reset();  // a configuration failure is told before a name failure
    EXPECT_EQ(list_audio_devices(true).error(), "native_output_config_failed");
    host->set_default_output("Mic");  // not a render device
    EXPECT_EQ(list_audio_devices(true).error(), "native_output_config_failed");
    host->set_default_output(std::nullopt);
    EXPECT_EQ(list_audio_devices(true).error(), "native_no_output_device");
}

TEST_F(Devices, CommandsThroughTheDispatcher) {
    // Written with the full namespace, because inside kelo::mic the plain name testing means the
    // microphone tests' own helpers.
    kelo::testing::TestApp app;
    struct Case {
        const char* name;
        Value args;
        bool ok;
        std::string expect;  // the answer's JSON, or a prefix of the rejection
    };
    // A missing, null or false outputSnapshot gives the input list and true gives the snapshot.
    // Values are not converted: the text "true", a negative or fractional id and an id given as
    // text are refused, while the largest u64 is accepted. Stopping or muting a request that was
    // never started still answers null, and an unknown argument is ignored.
    const Case cases[] = {
        {"mic_native_devices", Value::object(), true, "[{\"aec\":false"},
        {"mic_native_devices", Value{{"outputSnapshot", nullptr}}, true, "[{\"aec\":false"},
        {"mic_native_devices", Value{{"outputSnapshot", false}}, true, "[{\"aec\":false"},
        {"mic_native_devices", Value{{"outputSnapshot", true}}, true, "{\"channels\":2"},
        {"mic_native_devices", Value{{"outputSnapshot", "true"}}, false, "invalid args `outputSnapshot` for command `mic_native_devices`"},
        {"mic_native_stop", Value{{"requestId", -1}}, false, "invalid args `requestId` for command `mic_native_stop`"},
        {"mic_native_stop", Value{{"requestId", 1.5}}, false, "invalid args `requestId`"},
        {"mic_native_stop", Value{{"requestId", "1"}}, false, "invalid args `requestId`"},
        {"mic_native_stop", Value{{"requestId", 18446744073709551615ull}}, true, "null"},
        {"mic_native_set_muted", Value{{"requestId", 0}, {"muted", true}}, true, "null"},
        {"mic_native_set_muted", Value{{"requestId", 0}}, false, "invalid args `muted`"},
        {"mic_permission_status", Value{{"anything", 1}}, true, "\"unsupported\""},
        {"mic_permission_request", Value::object(), true, "true"},
    };
    for (const auto& c : cases) {
        auto out = app.call(c.name, c.args);
        ASSERT_TRUE(out->done) << c.name;
        EXPECT_EQ(out->ok, c.ok) << c.name << " " << c.args.dump() << " -> " << out->value.dump();
        // An answer is compared as JSON, so the text "unsupported" keeps its quotes there; a
        // rejection is compared as plain text.
        const std::string got = out->ok ? out->value.dump() : out->value.get<std::string>();
        EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.name << " " << c.args.dump() << " -> " << got;
    }
}

TEST_F(Devices, PermissionCommandsLogEachCall) {
    log::ScopedCapture capture;
    // Two rounds, so that a line logged for the first call alone would be noticed.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(mic_permission_status()->dump(), "\"unsupported\"");
        EXPECT_EQ(mic_permission_request()->dump(), "true");
    }
    int status = 0, started = 0, granted = 0;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.target, "kelo_agent_desktop_lib::mic");
        // A comparison adds 1 or 0, so each counter ends as the number of records with exactly
        // that text.
        status += r.message == "[mic-native] permission status=unsupported";
        started += r.message == "[mic-native] permission request started";
        granted += r.message == "[mic-native] permission request granted=true";
    }
    EXPECT_EQ(status, 2);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(granted, 2);
}

}  // namespace
}  // namespace kelo::mic
