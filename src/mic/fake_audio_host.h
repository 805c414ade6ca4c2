// A scripted audio host for tests: devices with their names, directions and
// formats, a default input and output, failures on demand, and streams that
// generate a signal at any rate and block length on a thread of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mic/audio_host.h"

namespace kelo::mic {

struct FakeDevice {
    std::string name;
    Direction direction = Direction::Capture;
    bool name_fails = false;
    // The default configuration of the device's direction; none: it cannot be read.
    std::optional<StreamConfig> config = StreamConfig{48000, 2, SampleFormat::F32};
    bool build_fails = false;
    bool play_fails = false;
    std::size_t block_frames = 480;
    // Blocks come at real-time pace times this factor.
    double speed = 1.0;
    // The signal in [-1, 1] for one frame and channel; a 1 kHz tone at half scale when unset.
    std::function<double(std::uint64_t frame, unsigned channel)> signal;
};
using FakeDevicePtr = std::shared_ptr<FakeDevice>;

// What one stream build asked for.
struct FakeBuild {
    std::string device;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

class FakeAudioHost : public AudioHost {
public:
    // Devices in list order; the default input and output are named.
    void set_devices(std::vector<FakeDevicePtr> devices);
    void set_default_input(std::optional<std::string> name);
    void set_default_output(std::optional<std::string> name);
    void fail_devices(bool fail);

    // Running streams: stop or resume delivering, report a stream error,
    // release the data callback (as a host that lost the stream), hang in a drop.
    void set_delivering(bool delivering);
    void raise_stream_error();
    void release_callbacks();
    void set_drop_delay(std::chrono::milliseconds delay);

    std::vector<FakeBuild> builds() const;
    int streams_alive() const { return alive_.load(); }

    Result<std::vector<DevicePtr>> devices() override;
    std::optional<DevicePtr> default_input() override;
    std::optional<DevicePtr> default_output() override;
    Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, std::uint32_t sample_rate,
                                                            std::uint16_t channels, SampleFormat format,
                                                            DataCallback data, ErrorCallback error) override;

    // Writes one sample value in [-1, 1] in the element type's layout.
    static void encode_sample(double value, SampleFormat format, std::uint8_t* out);

    struct Control {
        std::mutex mu;
        std::condition_variable cv;
        bool delivering = true;
        int errors_requested = 0;
        int releases_requested = 0;
        std::chrono::milliseconds drop_delay{0};
    };

private:
    std::optional<DevicePtr> find(const std::optional<std::string>& name, Direction direction);
    mutable std::mutex mu_;
    std::vector<FakeDevicePtr> devices_;
    std::optional<std::string> default_input_;
    std::optional<std::string> default_output_;
    bool fail_devices_ = false;
    std::vector<FakeBuild> builds_;
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    std::atomic<int> alive_{0};
};

}  // namespace kelo::mic
