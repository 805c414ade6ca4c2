#include "mic/pcm.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kelo::mic {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Lanes of f32; each lane rounds every product and every sum on its own, so
// a lane computes exactly what the scalar loop does for its frame.
typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

// The filtered values of 8 vectors of consecutive frames x[0], x[1], ...
template <class V>
__attribute__((always_inline)) inline void filter_block(const std::array<float, kTaps>& taps, const float* x, float* out) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(float);
    V acc[8];
    V tap;
    V in;
    for (std::size_t l = 0; l < lanes; ++l) tap[l] = taps[0];
    for (std::size_t j = 0; j < 8; ++j) {
        std::memcpy(&in, x + lanes * j, sizeof in);
        acc[j] = tap * in;
    }
    for (std::size_t k = 1; k < kTaps; ++k) {
        for (std::size_t l = 0; l < lanes; ++l) tap[l] = taps[k];
        const float* xk = x - k;
        for (std::size_t j = 0; j < 8; ++j) {
            std::memcpy(&in, xk + lanes * j, sizeof in);
            const V product = tap * in;
            acc[j] = acc[j] + product;
        }
    }
    std::memcpy(out, acc, sizeof acc);
}

// Frames filtered so far in whole blocks; the rest is left to the caller.
std::size_t filter_portable(const std::array<float, kTaps>& taps, const float* x, std::size_t count, float* out) {
    std::size_t n = 0;
    for (; n + 32 <= count; n += 32) filter_block<V4>(taps, x + n, out + n);
    return n;
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t filter_avx2(const std::array<float, kTaps>& taps, const float* x,
                                                        std::size_t count, float* out) {
    std::size_t n = 0;
    for (; n + 64 <= count; n += 64) filter_block<V8>(taps, x + n, out + n);
    return n;
}
__attribute__((target("avx512f"))) std::size_t filter_avx512(const std::array<float, kTaps>& taps, const float* x,
                                                            std::size_t count, float* out) {
    std::size_t n = 0;
    for (; n + 128 <= count; n += 128) filter_block<V16>(taps, x + n, out + n);
    return n;
}
#endif

std::atomic<bool> g_portable_only{false};

std::size_t filter_blocks(const std::array<float, kTaps>& taps, const float* x, std::size_t count, float* out) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (!g_portable_only.load(std::memory_order_relaxed)) {
        std::size_t n = avx512 ? filter_avx512(taps, x, count, out) : 0;
        if (avx2) n += filter_avx2(taps, x + n, count - n, out + n);
        return n + filter_portable(taps, x + n, count - n, out + n);
    }
#endif
    return filter_portable(taps, x, count, out);
}

void hand_over(PcmCallbackState& state) {
    PcmChunk full;
    full.swap(state.resampler.pending_chunk);
    state.resampler.pending_chunk.reserve(kChunkBytes);
    if (!state.chunk_tx.try_send(std::move(full))) state.stream_error->store(true, std::memory_order_release);
}

inline std::int16_t quantize(float y) {
    if (!std::isfinite(y)) return 0;
    y = std::min(1.0f, std::max(-1.0f, y));
    const float scaled = y < 0.0f ? y * 32768.0f : y * 32767.0f;
    // Halves away from zero: the truncated value and the exact remainder
    // (|scaled| <= 32768, so both are exact in f32).
    int rounded = static_cast<int>(scaled);
    const float rest = scaled - static_cast<float>(rounded);
    if (rest >= 0.5f) {
        rounded += 1;
    } else if (rest <= -0.5f) {
        rounded -= 1;
    }
    return static_cast<std::int16_t>(std::min(32767, std::max(-32768, rounded)));
}

// Filters the frames of the batch and turns them into output samples at the
// output rate by interpolating between consecutive filtered values.
void flush_batch(PcmCallbackState& state) {
    PcmResampler& r = state.resampler;
    constexpr std::size_t kHist = kTaps - 1;
    const std::size_t count = r.line_fill - kHist;
    if (count == 0) return;
    std::array<float, kFilterBatch> filtered;
    const float* x = r.line.data() + kHist;  // x[n - k] is k frames before frame n
    std::size_t n = filter_blocks(r.taps, x, count, filtered.data());
    for (; n < count; ++n) {
        const float* xn = x + n;
        float cur = r.taps[0] * xn[0];
        for (std::size_t k = 1; k < kTaps; ++k) {
            const float product = r.taps[k] * *(xn - k);
            cur = cur + product;
        }
        filtered[n] = cur;
    }

    // The position state in locals: the chunk's byte stores could otherwise
    // alias it and force a reload after every sample.
    double out_pos = r.out_pos;
    const double step = r.step;
    std::uint64_t frames_in = r.frames_in;
    float prev = r.prev_filtered;
    std::size_t fill = r.pending_chunk.size();
    r.pending_chunk.resize(kChunkBytes);
    std::uint8_t* bytes = r.pending_chunk.data();
    for (std::size_t i = 0; i < count; ++i) {
        const float cur = filtered[i];
        const double frame = static_cast<double>(frames_in);
        while (out_pos <= frame) {
            const float t = static_cast<float>((out_pos - frame) + 1.0);
            const float y = prev + (cur - prev) * t;
            const auto q = static_cast<std::uint16_t>(quantize(y));
            bytes[fill] = static_cast<std::uint8_t>(q & 0xff);
            bytes[fill + 1] = static_cast<std::uint8_t>(q >> 8);
            fill += 2;
            if (fill == kChunkBytes) {
                hand_over(state);
                r.pending_chunk.resize(kChunkBytes);
                bytes = r.pending_chunk.data();
                fill = 0;
            }
            out_pos += step;
        }
        prev = cur;
        frames_in += 1;
    }
    r.pending_chunk.resize(fill);
    r.out_pos = out_pos;
    r.frames_in = frames_in;
    r.prev_filtered = prev;
    std::copy(r.line.begin() + count, r.line.begin() + count + kHist, r.line.begin());
    r.line_fill = kHist;
}

// Takes one converted sample into the frame average; a complete frame joins the batch.
inline void push_sample(PcmCallbackState& state, float x) {
    PcmResampler& r = state.resampler;
    if (!std::isfinite(x)) x = 0.0f;
    r.frame_sum += x;
    r.frame_fill += 1;
    if (r.frame_fill < r.channels_per_frame) return;
    r.line[r.line_fill++] = r.frame_sum / static_cast<float>(r.channels_per_frame);
    r.frame_sum = 0.0f;
    r.frame_fill = 0;
    if (r.line_fill == r.line.size()) flush_batch(state);
}

}  // namespace

PcmResampler init_pcm_resampler(std::uint32_t sample_rate, std::uint16_t channel_count) {
    PcmResampler r;
    const double rate = static_cast<double>(sample_rate);
    const double fc = 0.45 * std::min(kOutputRate / rate, 1.0);
    for (std::size_t i = 0; i < kTaps; ++i) {
        const double e = static_cast<double>(static_cast<int>(i) - 31);
        const double h = (i == 31) ? 2.0 * fc : std::sin((kTwoPi * fc) * e) / (e * kPi);
        const double w = 0.5 - std::cos((static_cast<double>(i) * kTwoPi) / 62.0) * 0.5;
        r.taps[i] = static_cast<float>(w * h);
    }
    float sum = 0.0f;
    for (float t : r.taps) sum += t;
    for (float& t : r.taps) t = t / sum;
    r.pending_chunk.reserve(kChunkBytes);
    r.channels_per_frame = std::max<std::size_t>(1, channel_count);
    r.step = rate / kOutputRate;
    return r;
}

std::int16_t quantize_sample(float y) { return quantize(y); }

template <class T>
float sample_to_f32(T x) {
    if constexpr (std::is_same_v<T, std::int8_t>) {
        return static_cast<float>(x) * 0x1p-7f;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<float>(x) * 0x1p-15f;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<float>(x) * 0x1p-31f;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return static_cast<float>(x) * 0x1p-63f;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return static_cast<float>(static_cast<int>(x) - 128) * 0x1p-7f;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return static_cast<float>(static_cast<std::int32_t>(static_cast<std::int64_t>(x) - 2147483648LL)) * 0x1p-31f;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return static_cast<float>(static_cast<std::int64_t>(x ^ (std::uint64_t{1} << 63))) * 0x1p-63f;
    } else if constexpr (std::is_same_v<T, float>) {
        return x;
    } else {
        static_assert(std::is_same_v<T, double>);
        return static_cast<float>(x);
    }
}

template <>
float sample_to_f32<I24>(I24 x) {
    return static_cast<float>(x.v) * 0x1p-23f;
}

// Frames of `kChannels` samples (0: the resampler's own count) from samples[i]
// on; returns where the last whole frame ends.
template <class T, std::size_t kChannels>
std::size_t whole_frames(PcmCallbackState& state, const T* samples, std::size_t i, std::size_t count) {
    PcmResampler& r = state.resampler;
    const std::size_t cpf = kChannels != 0 ? kChannels : r.channels_per_frame;
    while (count - i >= cpf) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < cpf; ++c) {
            float x = sample_to_f32<T>(samples[i + c]);
            if (!std::isfinite(x)) x = 0.0f;
            sum += x;
        }
        i += cpf;
        r.line[r.line_fill++] = sum / static_cast<float>(cpf);
        if (r.line_fill == r.line.size()) flush_batch(state);
    }
    return i;
}

template <class T>
void on_pcm_data(PcmCallbackState& state, const T* samples, std::size_t count) {
    if (state.stop->load(std::memory_order_acquire)) return;
    const bool muted = state.mute->load(std::memory_order_acquire);
    if (muted != state.last_muted) {
        state.resampler = init_pcm_resampler(state.sample_rate, state.channel_count);
        state.last_muted = muted;
    }
    if (muted) return;
    PcmResampler& r = state.resampler;
    std::size_t i = 0;
    // Finish a frame that began in the previous buffer.
    while (i < count && r.frame_fill != 0) push_sample(state, sample_to_f32<T>(samples[i++]));
    // Whole frames: the same sums as sample by sample, without the per-sample bookkeeping.
    switch (r.channels_per_frame) {
        case 1: i = whole_frames<T, 1>(state, samples, i, count); break;
        case 2: i = whole_frames<T, 2>(state, samples, i, count); break;
        default: i = whole_frames<T, 0>(state, samples, i, count); break;
    }
    while (i < count) push_sample(state, sample_to_f32<T>(samples[i++]));
    flush_batch(state);
}

template float sample_to_f32<std::int8_t>(std::int8_t);
template float sample_to_f32<std::int16_t>(std::int16_t);
template float sample_to_f32<std::int32_t>(std::int32_t);
template float sample_to_f32<std::int64_t>(std::int64_t);
template float sample_to_f32<std::uint8_t>(std::uint8_t);
template float sample_to_f32<std::uint16_t>(std::uint16_t);
template float sample_to_f32<std::uint32_t>(std::uint32_t);
template float sample_to_f32<std::uint64_t>(std::uint64_t);
template float sample_to_f32<float>(float);
template float sample_to_f32<double>(double);
template void on_pcm_data<std::int8_t>(PcmCallbackState&, const std::int8_t*, std::size_t);
template void on_pcm_data<I24>(PcmCallbackState&, const I24*, std::size_t);
template void on_pcm_data<std::int16_t>(PcmCallbackState&, const std::int16_t*, std::size_t);
template void on_pcm_data<std::int32_t>(PcmCallbackState&, const std::int32_t*, std::size_t);
template void on_pcm_data<std::int64_t>(PcmCallbackState&, const std::int64_t*, std::size_t);
template void on_pcm_data<std::uint8_t>(PcmCallbackState&, const std::uint8_t*, std::size_t);
template void on_pcm_data<std::uint16_t>(PcmCallbackState&, const std::uint16_t*, std::size_t);
template void on_pcm_data<std::uint32_t>(PcmCallbackState&, const std::uint32_t*, std::size_t);
template void on_pcm_data<std::uint64_t>(PcmCallbackState&, const std::uint64_t*, std::size_t);
template void on_pcm_data<float>(PcmCallbackState&, const float*, std::size_t);
template void on_pcm_data<double>(PcmCallbackState&, const double*, std::size_t);

namespace {
template <class T>
DataCallback typed_callback(PcmCallbackState state) {
    auto owned = std::make_shared<PcmCallbackState>(std::move(state));
    return [owned](const void* samples, std::size_t count) {
        on_pcm_data<T>(*owned, static_cast<const T*>(samples), count);
    };
}
}  // namespace

DataCallback make_pcm_callback(SampleFormat format, PcmCallbackState state) {
    switch (format) {
        case SampleFormat::I8: return typed_callback<std::int8_t>(std::move(state));
        case SampleFormat::I16: return typed_callback<std::int16_t>(std::move(state));
        case SampleFormat::I24: return typed_callback<I24>(std::move(state));
        case SampleFormat::I32: return typed_callback<std::int32_t>(std::move(state));
        case SampleFormat::I64: return typed_callback<std::int64_t>(std::move(state));
        case SampleFormat::U8: return typed_callback<std::uint8_t>(std::move(state));
        case SampleFormat::U16: return typed_callback<std::uint16_t>(std::move(state));
        case SampleFormat::U32: return typed_callback<std::uint32_t>(std::move(state));
        case SampleFormat::U64: return typed_callback<std::uint64_t>(std::move(state));
        case SampleFormat::F32: return typed_callback<float>(std::move(state));
        case SampleFormat::F64: return typed_callback<double>(std::move(state));
    }
    return typed_callback<float>(std::move(state));
}

void use_portable_filter_only(bool portable) { g_portable_only.store(portable); }

void on_stream_error(const Flag& stream_error) { stream_error->store(true, std::memory_order_release); }

}  // namespace kelo::mic
