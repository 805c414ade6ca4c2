// Conversion of captured audio in any sample format, rate and channel count
// to 16 kHz mono signed 16-bit little-endian PCM in chunks of 1024 bytes.
// The arithmetic is exact to the bit: this file's implementation is built
// without floating-point contraction (cmake/mic.cmake).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mic/audio_host.h"
#include "mic/channel.h"
#include "mic/state.h"

namespace kelo::mic {

inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr std::size_t kChunkCapacity = 8;
inline constexpr std::size_t kTaps = 63;
inline constexpr double kOutputRate = 16000.0;

using PcmChunk = std::vector<std::uint8_t>;

inline constexpr std::size_t kFilterBatch = 256;
// The 62 frames of history and a full batch.
inline constexpr std::size_t kLineFrames = kTaps - 1 + kFilterBatch;
// Room after the line so that a vector of frames may reach past the batch's end.
inline constexpr std::size_t kLinePad = 16;
// Largest whole input/output rate ratio whose frames are filtered only where an output needs them.
inline constexpr std::size_t kMaxSkipRatio = 32;

// The filter runs over batches of up to kFilterBatch mono frames: each
// frame's sum is still formed in its own fixed order (tap 0 on the newest
// frame first), so batching changes no bit of the result, and the frames of
// a batch are independent of each other, which lets them be computed side by side.
// Only frames an output sample interpolates from need filtering: at a whole
// ratio of 3 or more (48 kHz and the like) those are two of every `ratio` frames.
struct PcmResampler {
    PcmChunk pending_chunk;
    std::size_t channels_per_frame = 1;
    std::size_t frame_fill = 0;
    std::uint64_t frames_in = 0;
    double out_pos = 0.0;
    double step = 1.0;
    float frame_sum = 0.0f;
    std::array<float, kTaps> taps{};
    // The 62 mono frames before the batch (zero after a reset), then the batch.
    std::array<float, kLineFrames + kLinePad> line{};
    std::size_t line_fill = kTaps - 1;
    // The filtered value of the batch's last frame, where the next batch's first output needs it.
    float prev_filtered = 0.0f;
    // The input/output rate ratio when it is a whole number from 3 to kMaxSkipRatio, else 0.
    std::size_t skip_ratio = 0;
};

PcmResampler init_pcm_resampler(std::uint32_t sample_rate, std::uint16_t channel_count);

struct PcmCallbackState {
    Sender<PcmChunk> chunk_tx;
    PcmResampler resampler;
    Flag stop;
    Flag mute;
    Flag stream_error;
    std::uint32_t sample_rate = 0;
    std::uint16_t channel_count = 0;
    bool last_muted = true;
};

// A signed 24-bit sample in its 32-bit container (the host sign-extends it).
struct I24 {
    std::int32_t v;
};

// One sample as f32 with full scale at +-1 (non-finite values stay as they are).
template <class T>
float sample_to_f32(T x);
template <>
float sample_to_f32<I24>(I24 x);

// -1.0 maps to -32768, +1.0 to +32767; halves round away from zero; NaN is 0.
std::int16_t quantize_sample(float y);

// The data callback for element type T: converts one block of interleaved samples.
template <class T>
void on_pcm_data(PcmCallbackState& state, const T* samples, std::size_t count);

// The data callback of a stream of `format`, owning its state.
DataCallback make_pcm_callback(SampleFormat format, PcmCallbackState state);

void on_stream_error(const Flag& stream_error);

// For tests: filter without the wider vector unit even where the processor has one.
void use_portable_filter_only(bool portable);

}  // namespace kelo::mic
