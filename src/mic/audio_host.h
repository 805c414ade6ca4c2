// The audio host: the device and stream operations the microphone code needs,
// behind one interface with a PulseAudio backend and a scripted fake for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace kelo::mic {

// The element types a stream can deliver. I24 is a signed 24-bit value in a
// signed 32-bit word, already sign-extended by the host.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

std::size_t sample_bytes(SampleFormat format);
const char* format_name(SampleFormat format);

enum class Direction { Capture, Render };

// A device's default configuration: what it delivers when opened as it is.
struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual Direction direction() const = 0;
    virtual Result<std::string> name() const = 0;
    virtual Result<StreamConfig> default_input_config() const = 0;
    virtual Result<StreamConfig> default_output_config() const = 0;
};
using DevicePtr = std::shared_ptr<AudioDevice>;

// One block of interleaved samples of the stream's element type; `count` is
// the number of samples (frames times channels).
using DataCallback = std::function<void(const void* samples, std::size_t count)>;
// A stream error reported by the host; its text is for diagnostics only.
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. It is built stopped; `play` starts it. Destroying it
// stops it, ends its stream thread and releases both callbacks before the
// destructor returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Every device of both directions, in the host's order.
    virtual Result<std::vector<DevicePtr>> devices() = 0;
    virtual std::optional<DevicePtr> default_input() = 0;
    virtual std::optional<DevicePtr> default_output() = 0;
    // Opens the device at the given rate and channel count in `format`; both
    // callbacks run on the stream's own thread, one at a time.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, std::uint32_t sample_rate,
                                                                    std::uint16_t channels, SampleFormat format,
                                                                    DataCallback data, ErrorCallback error) = 0;
};

// The host every microphone operation uses: the PulseAudio backend unless a
// test installed another one.
std::shared_ptr<AudioHost> audio_host();
// Installs a host (nullptr: back to the PulseAudio backend).
void set_audio_host(std::shared_ptr<AudioHost> host);

std::shared_ptr<AudioHost> make_pulse_host();

// Sign-extends 24-bit samples held in the low bits of 32-bit words, whatever
// the upper byte held.
void sign_extend_24in32(std::int32_t* samples, std::size_t count);

}  // namespace kelo::mic
