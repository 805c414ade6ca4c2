/*
 * Keeps the one audio host shared by the process, creating the PulseAudio one on first use, and
 * holds the helpers for sample formats. The host pointer is read and replaced under a single
 * mutex.
 */
#include "mic/audio_host.h"

#include <mutex>

namespace kelo::mic {
namespace {
std::mutex g_host_mu;
std::shared_ptr<AudioHost> g_host;
}  // namespace

std::size_t sample_bytes(SampleFormat format) {
    switch (format) {
        // Sizes are those of the storage word, so I24 takes 4 bytes, not 3.
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I24:
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    return 4;
}

const char* format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "i8";
        case SampleFormat::I16: return "i16";
        case SampleFormat::I24: return "i24";
        case SampleFormat::I32: return "i32";
        case SampleFormat::I64: return "i64";
        case SampleFormat::U8: return "u8";
        case SampleFormat::U16: return "u16";
        case SampleFormat::U32: return "u32";
        case SampleFormat::U64: return "u64";
        case SampleFormat::F32: return "f32";
        case SampleFormat::F64: return "f64";
    }
    return "?";
}

std::shared_ptr<AudioHost> audio_host() {
    std::lock_guard<std::mutex> lock(g_host_mu);
    // Creation happens under the lock, so two first callers cannot each build a host.
    if (!g_host) g_host = make_pulse_host();
    return g_host;
}

void set_audio_host(std::shared_ptr<AudioHost> host) {
    std::lock_guard<std::mutex> lock(g_host_mu);
    // Callers that already hold the previous host keep it alive through their own pointer.
    g_host = std::move(host);
}

void sign_extend_24in32(std::int32_t* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const auto low = static_cast<std::uint32_t>(samples[i]) & 0x00ffffffu;
        // Flipping bit 23 and subtracting its weight extends the sign without shifting: 0xFFFFFF
        // becomes 0x7FFFFF, and 8388607 - 8388608 = -1.
        samples[i] = static_cast<std::int32_t>(low ^ 0x00800000u) - 0x00800000;
    }
}

}  // namespace kelo::mic
