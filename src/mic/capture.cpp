#include "mic/capture.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "support/log.h"

namespace kelo::mic {

namespace test_hooks {
std::atomic<bool> fail_thread_spawn{false};
std::atomic<bool> fail_start_wait{false};
void reset_capture_lock() { capture_lock().clear_poison(); }
}  // namespace test_hooks

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeviceCheckEvery = std::chrono::seconds(1);
constexpr auto kNoFramesLimit = std::chrono::seconds(2);
constexpr auto kChunkWait = std::chrono::milliseconds(50);

// Sets the release signal when the thread lets go of it, on every way out.
struct ReleaseGuard {
    ReleasePtr signal;
    ~ReleaseGuard() {
        if (signal) mark_released(*signal);
    }
};

// The device the selection names: the default input, or the first input
// device that bears the selected name.
Result<DevicePtr> resolve_device(AudioHost& host, const SelectedInput& selected) {
    if (std::string_view(selected.selection) == "default") {
        auto device = host.default_input();
        if (!device) return err("native_no_input_device");
        return *device;
    }
    auto list = host.devices();
    if (!list) return err("native_devices_unavailable");
    for (auto& device : *list) {
        if (device->direction() != Direction::Capture) continue;
        auto name = device->name();
        if (name && *name == selected.name) return device;
    }
    return err("native_selected_input_missing");
}

// Starts the capture and forwards its chunks; the error code that ends it,
// or none for a quiet end. Locals go in reverse order: the stream first.
std::optional<std::string> start_and_watch(CaptureInputs& in) {
    if (in.stop->load(std::memory_order_acquire)) return std::nullopt;
    auto selected = select_input_device(in.preferred);
    if (!selected) return selected.error();
    auto host = audio_host();
    auto device = resolve_device(*host, *selected);
    if (!device) return device.error();
    auto config = (*device)->default_input_config();
    if (!config) return std::string("native_config_failed");
    if (config->sample_rate == 0 || config->channels == 0) return std::string("native_invalid_config");

    CaptureInfo info;
    info.deviceLabel = (*device)->name().value_or(std::string());
    info.deviceName = input_device_id(info.deviceLabel);
    info.inputSelection = selected->selection;
    info.sampleRate = config->sample_rate;
    info.channels = config->channels;

    auto chunks = make_channel<PcmChunk>(kChunkCapacity);
    Receiver<PcmChunk> chunk_rx = std::move(chunks.second);
    Flag stream_error = make_flag(false);
    auto stream = build_input_stream(**device, *config, chunks.first, stream_error, in.stop, in.mute);
    chunks.first.reset();
    if (!stream) return stream.error();
    if (in.stop->load(std::memory_order_acquire)) return std::nullopt;
    if (!play_input_stream(**stream)) return std::string("native_play_failed");

    KLOG(Info, "mic::capture", "[mic-native] started rate={} channels={} device={} selection={} backend={} aec={}",
         info.sampleRate, info.channels, info.deviceName, info.inputSelection, info.backend, info.aec);
    if (!in.report.try_send(StartReport{info})) return std::nullopt;

    auto device_checked = Clock::now();
    auto chunk_seen = device_checked;
    std::uint64_t delivered = 0;
    for (;;) {
        if (in.stop->load(std::memory_order_acquire)) return std::nullopt;
        if (Clock::now() - device_checked >= kDeviceCheckEvery) {
            device_checked = Clock::now();
            auto again = select_input_device(in.preferred);
            const std::string id = again ? input_device_id(again->name) : std::string();
            if (id != info.deviceName) return std::string("native_default_input_changed");
        }
        if (in.mute->load(std::memory_order_acquire)) {
            chunk_seen = Clock::now();
        } else if (Clock::now() - chunk_seen > kNoFramesLimit) {
            return std::string("native_no_capture_frames");
        }
        if (stream_error->load(std::memory_order_acquire)) return std::string("native_stream_error_or_overrun");
        // A channel whose page has gone, or is no longer the one shown, would
        // refuse the next chunk: the capture ends now, muted or not, rather
        // than keep the device open for a page that cannot hear it.
        if (!in.channel->reaches_page()) return std::string("native_channel_closed");

        std::optional<PcmChunk> chunk;
        switch (chunk_rx.recv_until(Clock::now() + kChunkWait, chunk)) {
            case Receiver<PcmChunk>::Recv::Timeout: continue;
            case Receiver<PcmChunk>::Recv::Closed: return std::string("native_capture_disconnected");
            case Receiver<PcmChunk>::Recv::Value: break;
        }
        chunk_seen = Clock::now();
        if (in.mute->load(std::memory_order_acquire)) continue;
        if (!in.channel->send_bytes(std::move(*chunk))) return std::string("native_channel_closed");
        delivered += 1;
        if (delivered == 1 || delivered % 100 == 0) {
            KLOG(Info, "mic::capture", "[mic-native] delivered frames={}", delivered);
        }
    }
}

}  // namespace

PoisonMutex& capture_lock() {
    static PoisonMutex lock;
    return lock;
}

Value capture_error_event(const std::string& code) {
    Value v = Value::object();
    v["code"] = code;
    v["type"] = "error";
    return v;
}

void run_capture(CaptureInputs in) {
    ReleaseGuard release{std::move(in.release)};
    std::optional<std::string> code;
    {
        PoisonMutex::Guard lock(capture_lock());
        if (lock.poisoned()) {
            code = "native_capture_lock_failed";
        } else {
            code = start_and_watch(in);
        }
    }
    if (code) {
        (void)in.report.try_send(StartReport{*code});
        KLOG(Warn, "mic::capture", "[mic-native] stopped reason={}", *code);
        // The capture's end: a page in the back/forward cache hears it once
        // it is shown again, so that it does not show a recording that is
        // not there.
        (void)in.channel->send_last_json(capture_error_event(*code));
    }
    in.stop->store(true, std::memory_order_release);
    KLOG(Info, "mic::capture", "[mic-native] capture released");
    in.preferred.reset();
    in.report.reset();
    in.mute.reset();
    in.stop.reset();
    in.channel.reset();
    // The device-id digests leave per-thread state in the crypto library.
    // It is freed here, before the release signal, rather than by the
    // library's thread-exit hook, which can still be running when a stop
    // that waited for this release lets the process end.
    OPENSSL_thread_stop();
}

bool spawn_capture_thread(CaptureInputs inputs) {
    if (test_hooks::fail_thread_spawn.exchange(false)) return false;
    try {
        std::thread thread([in = std::move(inputs)]() mutable {
            pthread_setname_np(pthread_self(), "kelo-microphone");
            try {
                run_capture(std::move(in));
            } catch (...) {
                // Whatever the thread held was released on the way out.
            }
        });
        thread.detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                        Sender<PcmChunk> chunk_tx, Flag stream_error, Flag stop,
                                                        Flag mute) {
    PcmCallbackState state;
    state.chunk_tx = std::move(chunk_tx);
    state.resampler = init_pcm_resampler(config.sample_rate, config.channels);
    state.stop = std::move(stop);
    state.mute = std::move(mute);
    state.stream_error = stream_error;
    state.sample_rate = config.sample_rate;
    state.channel_count = config.channels;
    state.last_muted = true;
    ErrorCallback on_error = [flag = std::move(stream_error)](const std::string&) { on_stream_error(flag); };
    auto stream = audio_host()->build_input_stream(device, config.sample_rate, config.channels, config.format,
                                                   make_pcm_callback(config.format, std::move(state)),
                                                   std::move(on_error));
    if (!stream) return err("native_build_failed");
    return std::move(*stream);
}

Status play_input_stream(InputStream& stream) {
    if (!stream.play()) return err("native_play_failed");
    return {};
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xf]);
    }
    return out;
}

std::string input_device_id(std::string_view name) { return ("input-" + md5_hex(name)).substr(0, 14); }

}  // namespace kelo::mic
