/*
 * Plays scripted devices as if they were audio hardware. Lookups hand out FakeHandle copies of the
 * scripts, and build_input_stream turns such a handle into a FakeStream, whose own thread
 * generates blocks for the data callback once play() succeeds. The host's mu_ guards the device
 * list, the defaults and the build log, while the mutex in the shared Control guards the switches
 * that running streams read before each block. Streams count themselves in a counter owned by the
 * host, so they have to be destroyed before it.
 */
#include "mic/fake_audio_host.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace kelo::mic {
namespace {

// Holds its own copy of the script, so later edits to the FakeDevice do not reach handles already
// given out.
class FakeHandle : public AudioDevice {
public:
    explicit FakeHandle(FakeDevice d) : d_(std::move(d)) {}
    Direction direction() const override { return d_.direction; }
    Result<std::string> name() const override {
        if (d_.name_fails) return err("name unavailable");
        return d_.name;
    }
    Result<StreamConfig> default_input_config() const override {
        if (d_.direction != Direction::Capture || !d_.config) return err("no input configuration");
        return *d_.config;
    }
    Result<StreamConfig> default_output_config() const override {
        if (d_.direction != Direction::Render || !d_.config) return err("no output configuration");
        return *d_.config;
    }
    const FakeDevice& device() const { return d_; }

private:
    FakeDevice d_;
};

class FakeStream : public InputStream {
public:
    FakeStream(FakeDevice device, std::uint32_t rate, std::uint16_t channels, SampleFormat format, DataCallback data,
               ErrorCallback error, std::shared_ptr<FakeAudioHost::Control> control, std::atomic<int>& alive)
        : device_(std::move(device)),
          rate_(rate),
          channels_(channels),
          format_(format),
          data_(std::move(data)),
          error_(std::move(error)),
          control_(std::move(control)),
          alive_(alive) {
        // Counts from construction, so a stream that was built but never played is alive too.
        alive_.fetch_add(1);
    }
    // Order matters: quit_ is set under the lock so the waiting thread cannot miss it, and the
    // join happens outside the lock because run() needs it. The callbacks go only after the thread
    // has ended, and the count drops last, when their captures are already released.
    ~FakeStream() override {
        std::chrono::milliseconds delay;
        {
            std::lock_guard<std::mutex> lock(control_->mu);
            quit_ = true;
            delay = control_->drop_delay;
        }
        // All streams of the host wait on this one condition variable, so waking a single waiter
        // could wake the wrong stream.
        control_->cv.notify_all();
        if (thread_.joinable()) thread_.join();
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        data_ = nullptr;
        error_ = nullptr;
        alive_.fetch_sub(1);
    }
    // May succeed only once per stream: assigning to a thread that is still joinable ends the
    // process.
    Status play() override {
        if (device_.play_fails) return err("cannot start");
        thread_ = std::thread([this] { run(); });
        return {};
    }

private:
    void run() {
        const std::size_t bytes = sample_bytes(format_);
        const std::size_t count = device_.block_frames * channels_;
        // 64-bit words keep the buffer aligned for the widest sample type. The byte count is
        // rounded up and one word is added, so the block is never empty: 480 stereo frames of
        // 4-byte samples are 3840 bytes, giving 481 words.
        std::vector<std::uint64_t> block((count * bytes + 7) / 8 + 1);
        auto* out = reinterpret_cast<std::uint8_t*>(block.data());
        // 480 frames at 48000 Hz last 10 ms, or 5 ms at speed 2. The lower bound on speed prevents
        // a division by zero.
        const auto period = std::chrono::duration<double>(static_cast<double>(device_.block_frames) / rate_ /
                                                          std::max(device_.speed, 1e-6));
        auto next = std::chrono::steady_clock::now();
        std::uint64_t frame = 0;
        int errors_seen = 0, releases_seen = 0;
        {
            // Requests made before this point are taken as already seen; only later ones affect
            // this stream.
            std::lock_guard<std::mutex> lock(control_->mu);
            errors_seen = control_->errors_requested;
            releases_seen = control_->releases_requested;
        }
        for (;;) {
            bool delivering;
            bool raise = false, release = false;
            {
                std::unique_lock<std::mutex> lock(control_->mu);
                // The first deadline has already passed, so the first block comes at once. The
                // setters do not notify, so their changes are noticed at the next block.
                control_->cv.wait_until(lock, next, [this] { return quit_; });
                if (quit_) return;
                delivering = control_->delivering;
                if (control_->errors_requested != errors_seen) {
                    errors_seen = control_->errors_requested;
                    raise = true;
                }
                if (control_->releases_requested != releases_seen) {
                    releases_seen = control_->releases_requested;
                    release = true;
                }
            }
            // Advances from the previous deadline, not from the current time, so a late block does
            // not shift the ones after it.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            // Callbacks run without the lock, so they may call the host's setters without
            // deadlocking.
            if (raise && error_) error_("stream error");
            if (release) data_ = nullptr;
            // Skipped blocks do not advance frame, so the signal resumes where it paused.
            if (!delivering || !data_) continue;
            for (std::size_t f = 0; f < device_.block_frames; ++f, ++frame) {
                for (unsigned c = 0; c < channels_; ++c) {
                    const double v = device_.signal ? device_.signal(frame, c)
                                                    : 0.5 * std::sin(2.0 * M_PI * 1000.0 * frame / rate_);
                    // Samples are interleaved: in a stereo stream of 4-byte samples, frame 1,
                    // channel 1 starts at byte (1 * 2 + 1) * 4 = 12.
                    FakeAudioHost::encode_sample(v, format_, out + (f * channels_ + c) * bytes);
                }
            }
            // count is in samples, not frames: 960 for 480 stereo frames. The buffer is
            // overwritten by the next block.
            data_(out, count);
        }
    }

    FakeDevice device_;
    std::uint32_t rate_;
    std::uint16_t channels_;
    SampleFormat format_;
    DataCallback data_;
    ErrorCallback error_;
    std::shared_ptr<FakeAudioHost::Control> control_;
    std::atomic<int>& alive_;
    // Guarded by control_->mu, like the switches the thread reads with it.
    bool quit_ = false;
    std::thread thread_;
};

template <class T>
void put(std::uint8_t* out, T v) {
    std::memcpy(out, &v, sizeof v);
}

}  // namespace

namespace {
std::int64_t scale64(double c) {
    if (c >= 1.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(c * 9223372036854775808.0);
}
}  // namespace

// Integer formats are clamped and, up to 32 bits, scaled symmetrically: in I16, -1 becomes -32767,
// not -32768. Unsigned formats shift the midpoint, so U8 maps -1, 0 and 1 to 1, 128 and 255. Float
// formats get the value unclamped.
void FakeAudioHost::encode_sample(double v, SampleFormat format, std::uint8_t* out) {
    const double c = std::max(-1.0, std::min(1.0, v));
    switch (format) {
        case SampleFormat::I8: put(out, static_cast<std::int8_t>(std::lround(c * 127))); break;
        case SampleFormat::I16: put(out, static_cast<std::int16_t>(std::lround(c * 32767))); break;
        // Stored as a sign-extended 32-bit integer, so one sample takes 4 bytes.
        case SampleFormat::I24: put(out, static_cast<std::int32_t>(std::lround(c * 8388607))); break;
        case SampleFormat::I32: put(out, static_cast<std::int32_t>(std::llround(c * 2147483647.0))); break;
        case SampleFormat::I64: put(out, scale64(c)); break;
        case SampleFormat::U8: put(out, static_cast<std::uint8_t>(std::lround(c * 127) + 128)); break;
        case SampleFormat::U16: put(out, static_cast<std::uint16_t>(std::lround(c * 32767) + 32768)); break;
        case SampleFormat::U32:
            put(out, static_cast<std::uint32_t>(std::llround(c * 2147483647.0) + 2147483648LL));
            break;
        case SampleFormat::U64:
            // Flipping the top bit adds 2^63 to the signed value, so silence lands on the
            // midpoint.
            put(out, static_cast<std::uint64_t>(scale64(c)) ^ (std::uint64_t{1} << 63));
            break;
        case SampleFormat::F32: put(out, static_cast<float>(v)); break;
        case SampleFormat::F64: put(out, v); break;
    }
}

void FakeAudioHost::set_devices(std::vector<FakeDevicePtr> devices) {
    std::lock_guard<std::mutex> lock(mu_);
    devices_ = std::move(devices);
}
void FakeAudioHost::set_default_input(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mu_);
    default_input_ = std::move(name);
}
void FakeAudioHost::set_default_output(std::optional<std::string> name) {
    std::lock_guard<std::mutex> lock(mu_);
    default_output_ = std::move(name);
}
void FakeAudioHost::fail_devices(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_devices_ = fail;
}
void FakeAudioHost::set_delivering(bool delivering) {
    std::lock_guard<std::mutex> lock(control_->mu);
    control_->delivering = delivering;
}
void FakeAudioHost::raise_stream_error() {
    std::lock_guard<std::mutex> lock(control_->mu);
    control_->errors_requested += 1;
}
void FakeAudioHost::release_callbacks() {
    std::lock_guard<std::mutex> lock(control_->mu);
    control_->releases_requested += 1;
}
// Read when a stream is destroyed, so it also applies to streams already running.
void FakeAudioHost::set_drop_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(control_->mu);
    control_->drop_delay = delay;
}
std::vector<FakeBuild> FakeAudioHost::builds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return builds_;
}

Result<std::vector<DevicePtr>> FakeAudioHost::devices() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_devices_) return err("enumeration failed");
    std::vector<DevicePtr> out;
    for (const auto& d : devices_) out.push_back(std::make_shared<FakeHandle>(*d));
    return out;
}

// The caller must hold mu_. Of several devices with the same name and direction, the first in the
// list wins.
std::optional<DevicePtr> FakeAudioHost::find(const std::optional<std::string>& name, Direction direction) {
    if (!name) return std::nullopt;
    for (const auto& d : devices_) {
        if (d->direction == direction && d->name == *name) return std::make_shared<FakeHandle>(*d);
    }
    return std::nullopt;
}
std::optional<DevicePtr> FakeAudioHost::default_input() {
    std::lock_guard<std::mutex> lock(mu_);
    return find(default_input_, Direction::Capture);
}
std::optional<DevicePtr> FakeAudioHost::default_output() {
    std::lock_guard<std::mutex> lock(mu_);
    // Matches by name alone, unlike find(), so the result can be a capture device;
    // output_device_snapshot checks the direction itself.
    for (const auto& d : devices_) {
        if (default_output_ && d->name == *default_output_) return std::make_shared<FakeHandle>(*d);
    }
    return std::nullopt;
}

Result<std::unique_ptr<InputStream>> FakeAudioHost::build_input_stream(const AudioDevice& device,
                                                                      std::uint32_t sample_rate,
                                                                      std::uint16_t channels, SampleFormat format,
                                                                      DataCallback data, ErrorCallback error) {
    const auto* fake = dynamic_cast<const FakeHandle*>(&device);
    if (fake == nullptr) return err("not a device of this host");
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Logged before the scripted failure is tested, so failed builds appear in builds() too.
        builds_.push_back(FakeBuild{fake->device().name, sample_rate, channels, format});
    }
    if (fake->device().build_fails) return err("cannot open the device");
    return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(fake->device(), sample_rate, channels, format,
                                                                     std::move(data), std::move(error), control_,
                                                                     alive_));
}

}  // namespace kelo::mic
