#include "mic/pcm.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelo::mic {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Lanes of f32; each lane rounds every product and every sum on its own, so
// a lane computes exactly what the scalar loop does for its frame.
typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef float V16 __attribute__((vector_size(64)));

constexpr std::size_t kHist = kTaps - 1;
// The widest vector's lanes: outputs of the dot products are written in whole vectors.
constexpr std::size_t kMaxLanes = 16;

// Where tap k's frame lies relative to the frame filtered: k frames before it.
constexpr std::array<std::int32_t, kTaps> kBackOffsets = [] {
    std::array<std::int32_t, kTaps> a{};
    for (std::size_t k = 0; k < kTaps; ++k) a[k] = -static_cast<std::int32_t>(k);
    return a;
}();

// NV vectors of filtered values: lane j of the block takes tap k's frame from
// base[off[k] + j]. Tap 0's product first, then each later tap's product
// added in turn, as the scalar loop does.
template <class V, std::size_t... I>
__attribute__((always_inline)) inline void dot_block(const float* taps, const float* base, const std::int32_t* off,
                                                     float* out, std::index_sequence<I...>) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(float);
    // One accumulator per vector, written as folds rather than loops so that
    // every compiler keeps them in registers. A scalar operand stands for a
    // vector of copies of itself.
    V in[sizeof...(I)];
    const float* x0 = base + off[0];
    (std::memcpy(&in[I], x0 + lanes * I, sizeof(V)), ...);
    V acc[sizeof...(I)] = {(taps[0] * in[I])...};
    for (std::size_t k = 1; k < kTaps; ++k) {
        const float tap = taps[k];
        const float* xk = base + off[k];
        (std::memcpy(&in[I], xk + lanes * I, sizeof(V)), ...);
        ((acc[I] = acc[I] + tap * in[I]), ...);
    }
    std::memcpy(out, acc, sizeof acc);
}

template <class V, std::size_t NV>
__attribute__((always_inline)) inline void dot_block(const float* taps, const float* base, const std::int32_t* off,
                                                     float* out) {
    dot_block<V>(taps, base, off, out, std::make_index_sequence<NV>{});
}

// out[j] for j < count, rounded up to whole vectors (the frames read and the
// values written past count must have room).
template <class V>
__attribute__((always_inline)) inline void dot_lanes(const float* taps, const float* base, const std::int32_t* off,
                                                     std::size_t count, float* out) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(float);
    std::size_t n = 0;
    for (; n + 8 * lanes < count; n += 8 * lanes) dot_block<V, 8>(taps, base + n, off, out + n);
    switch ((count - n + lanes - 1) / lanes) {
        case 1: dot_block<V, 1>(taps, base + n, off, out + n); break;
        case 2: dot_block<V, 2>(taps, base + n, off, out + n); break;
        case 3: dot_block<V, 3>(taps, base + n, off, out + n); break;
        case 4: dot_block<V, 4>(taps, base + n, off, out + n); break;
        case 5: dot_block<V, 5>(taps, base + n, off, out + n); break;
        case 6: dot_block<V, 6>(taps, base + n, off, out + n); break;
        case 7: dot_block<V, 7>(taps, base + n, off, out + n); break;
        case 8: dot_block<V, 8>(taps, base + n, off, out + n); break;
        default: break;
    }
}

void dot_portable(const float* taps, const float* base, const std::int32_t* off, std::size_t count, float* out) {
    dot_lanes<V4>(taps, base, off, count, out);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void dot_avx2(const float* taps, const float* base, const std::int32_t* off,
                                              std::size_t count, float* out) {
    dot_lanes<V8>(taps, base, off, count, out);
}
__attribute__((target("avx512f"))) void dot_avx512(const float* taps, const float* base, const std::int32_t* off,
                                                  std::size_t count, float* out) {
    dot_lanes<V16>(taps, base, off, count, out);
}
#endif

std::atomic<bool> g_portable_only{false};

void filter_lanes(const std::array<float, kTaps>& taps, const float* base, const std::int32_t* off, std::size_t count,
                  float* out) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (!g_portable_only.load(std::memory_order_relaxed)) {
        if (avx512) return dot_avx512(taps.data(), base, off, count, out);
        if (avx2) return dot_avx2(taps.data(), base, off, count, out);
    }
#endif
    dot_portable(taps.data(), base, off, count, out);
}

// The filtered value of the frame at xn, one frame at a time.
float filter_one(const std::array<float, kTaps>& taps, const float* xn) {
    float cur = taps[0] * xn[0];
    for (std::size_t k = 1; k < kTaps; ++k) {
        const float product = taps[k] * *(xn - k);
        cur = cur + product;
    }
    return cur;
}

void hand_over(PcmCallbackState& state) {
    PcmChunk full;
    full.swap(state.resampler.pending_chunk);
    state.resampler.pending_chunk.reserve(kChunkBytes);
    if (!state.chunk_tx.try_send(std::move(full))) state.stream_error->store(true, std::memory_order_release);
}

// Without branches, so that a loop of them can be vectorised.
inline std::int16_t quantize(float y) {
    y = std::isfinite(y) ? y : 0.0f;
    y = std::min(1.0f, std::max(-1.0f, y));
    const float scaled = y * (y < 0.0f ? 32768.0f : 32767.0f);
    // Halves away from zero: the truncated value and the exact remainder
    // (|scaled| <= 32768, so both are exact in f32).
    int rounded = static_cast<int>(scaled);
    const float rest = scaled - static_cast<float>(rounded);
    rounded += static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
    return static_cast<std::int16_t>(std::min(32767, std::max(-32768, rounded)));
}

// Appends samples to the pending chunk as little-endian bytes, handing over each chunk that fills.
void append_samples(PcmCallbackState& state, const std::int16_t* q, std::size_t n) {
    PcmResampler& r = state.resampler;
    while (n > 0) {
        const std::size_t fill = r.pending_chunk.size();
        const std::size_t take = std::min(n, (kChunkBytes - fill) / 2);
        r.pending_chunk.resize(fill + 2 * take);
        std::uint8_t* bytes = r.pending_chunk.data() + fill;
        for (std::size_t i = 0; i < take; ++i) {
            const auto u = static_cast<std::uint16_t>(q[i]);
            bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        q += take;
        n -= take;
        if (r.pending_chunk.size() == kChunkBytes) hand_over(state);
    }
}

constexpr std::size_t kOutBlock = 256;
static_assert((kFilterBatch - 1) / 3 + 1 <= kOutBlock, "a batch's outputs at a ratio of 3 or more fit one block");

constexpr std::array<float, kOutBlock> kWholeWeights = [] {
    std::array<float, kOutBlock> a{};
    for (float& w : a) w = 1.0f;
    return a;
}();

// Output samples interpolated between before[j] and at[j] at t[j] (0 < t <= 1), appended to the chunk.
void emit_block(PcmCallbackState& state, const float* before, const float* at, const float* t, std::size_t n) {
    std::int16_t out[kOutBlock];
    for (std::size_t j = 0; j < n; ++j) {
        const float y = before[j] + (at[j] - before[j]) * t[j];
        out[j] = quantize(y);
    }
    append_samples(state, out, n);
}

// Every frame of the batch filtered. Each output position falls between the
// frame at or after it and the one before; its weight on the later one is
// (position - frame) + 1.
void flush_all_frames(PcmCallbackState& state, std::size_t count) {
    PcmResampler& r = state.resampler;
    // The frame before the batch, then the batch's frames.
    std::array<float, 1 + kFilterBatch + kMaxLanes> filtered;
    filtered[0] = r.prev_filtered;
    filter_lanes(r.taps, r.line.data() + kHist, kBackOffsets.data(), count, filtered.data() + 1);
    // The position in a local: the chunk's byte stores could otherwise alias it.
    double out_pos = r.out_pos;
    const double step = r.step;
    const double first = static_cast<double>(r.frames_in);
    const double last = static_cast<double>(r.frames_in + count - 1);
    while (out_pos <= last) {
        float before[kOutBlock], at[kOutBlock], t[kOutBlock];
        std::size_t n = 0;
        for (; n < kOutBlock && out_pos <= last; ++n) {
            const double frame = std::ceil(out_pos);
            const auto i = static_cast<std::size_t>(frame - first);
            t[n] = static_cast<float>((out_pos - frame) + 1.0);
            before[n] = filtered[i];
            at[n] = filtered[i + 1];
            out_pos += step;
        }
        emit_block(state, before, at, t, n);
    }
    r.out_pos = out_pos;
    r.prev_filtered = filtered[count];
}

// Entry q of phase p (at p * stride) is line[d * (q - 1) + p], zero outside the
// line's `len` frames; kD fixes d at compile time for the common 48 kHz case.
template <std::size_t kD>
void split_phases(const float* line, std::size_t len, std::size_t stride, float* phases, std::size_t d = kD) {
    if constexpr (kD != 0) d = kD;
    for (std::size_t p = 0; p < d; ++p) {
        float* ph = phases + p * stride;
        const std::size_t filled = 1 + (len - p + d - 1) / d;
        ph[0] = 0.0f;
        for (std::size_t q = 1; q < filled; ++q) ph[q] = line[d * (q - 1) + p];
        for (std::size_t q = filled; q < stride; ++q) ph[q] = 0.0f;
    }
}

// At a whole ratio D the outputs fall on frames D apart, and on whole
// positions (they start at 0 and move by D, so every sum is exact and each
// output's weight is 1): only the output frames and the ones just before
// them are filtered. The line is split into its D phases (entry q of phase p
// is line[D * (q - 1) + p]), so that the frames of successive outputs are
// consecutive entries of a phase.
void flush_skipping(PcmCallbackState& state, std::size_t count) {
    PcmResampler& r = state.resampler;
    const std::size_t d = r.skip_ratio;
    const double first = static_cast<double>(r.frames_in);
    // The batch's first output frame (it may lie past the batch).
    const auto i0 = static_cast<std::size_t>(r.out_pos - first);
    const std::size_t outputs = i0 < count ? (count - 1 - i0) / d + 1 : 0;
    if (outputs != 0) {
        constexpr std::size_t kPhaseRoom = kLineFrames + (kMaxLanes + 1) * kMaxSkipRatio;
        const std::size_t stride = (kLineFrames - 1) / d + kMaxLanes + 1;
        const std::size_t len = kHist + count;
        std::array<float, kPhaseRoom> phases;
        if (d == 3) {
            split_phases<3>(r.line.data(), len, stride, phases.data());
        } else {
            split_phases<0>(r.line.data(), len, stride, phases.data(), d);
        }
        // Tap k of the j-th output's frame (s = 0) and of the frame before it
        // (s = 1): line index i0 + kHist + D * j - s - k, phase entry offset + j.
        std::array<std::int32_t, kTaps> off[2];
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t u = i0 + kHist + d - s;
            std::size_t p = u % d;
            std::size_t q = u / d;
            for (std::size_t k = 0; k < kTaps; ++k) {
                off[s][k] = static_cast<std::int32_t>(p * stride + q);
                if (p == 0) {
                    p = d - 1;
                    q -= 1;
                } else {
                    p -= 1;
                }
            }
        }
        std::array<float, kOutBlock + kMaxLanes> at, before;
        filter_lanes(r.taps, phases.data(), off[0].data(), outputs, at.data());
        filter_lanes(r.taps, phases.data(), off[1].data(), outputs, before.data());
        // An output on the batch's first frame: the frame before it is the last batch's.
        if (i0 == 0) before[0] = r.prev_filtered;
        emit_block(state, before.data(), at.data(), kWholeWeights.data(), outputs);
        r.out_pos += static_cast<double>(outputs * d);
    }
    // The next batch's first output may fall on its first frame.
    if (i0 + outputs * d == count) r.prev_filtered = filter_one(r.taps, r.line.data() + kHist + count - 1);
}

// Filters the frames of the batch and turns them into output samples at the
// output rate by interpolating between consecutive filtered values.
void flush_batch(PcmCallbackState& state) {
    PcmResampler& r = state.resampler;
    const std::size_t count = r.line_fill - kHist;
    if (count == 0) return;
    if (r.skip_ratio != 0) {
        flush_skipping(state, count);
    } else {
        flush_all_frames(state, count);
    }
    r.frames_in += count;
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
    if (r.line_fill == kLineFrames) flush_batch(state);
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
    if (r.step >= 3.0 && r.step <= static_cast<double>(kMaxSkipRatio) && r.step == std::floor(r.step)) {
        r.skip_ratio = static_cast<std::size_t>(r.step);
    }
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

// One sample as f32, a non-finite one as silence.
template <class T>
inline float finite_f32(T x) {
    const float v = sample_to_f32<T>(x);
    // The exponent's bits all set: infinite or NaN. Masking the bits rather
    // than choosing between floats keeps the loops over frames vectorisable.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= -static_cast<std::uint32_t>((bits & 0x7f800000u) != 0x7f800000u);
    float finite;
    std::memcpy(&finite, &bits, sizeof finite);
    return finite;
}

// Frames of `kChannels` samples (0: the resampler's own count) from samples[i]
// on; returns where the last whole frame ends.
template <class T, std::size_t kChannels>
std::size_t whole_frames(PcmCallbackState& state, const T* samples, std::size_t i, std::size_t count) {
    PcmResampler& r = state.resampler;
    const std::size_t cpf = kChannels != 0 ? kChannels : r.channels_per_frame;
    std::size_t frames = (count - i) / cpf;
    while (frames > 0) {
        const std::size_t n = std::min(frames, kLineFrames - r.line_fill);
        const T* in = samples + i;
        float* out = r.line.data() + r.line_fill;
        if constexpr (kChannels == 1) {
            for (std::size_t f = 0; f < n; ++f) {
                float sum = 0.0f;
                sum += finite_f32(in[f]);
                out[f] = sum / 1.0f;
            }
        } else if constexpr (kChannels == 2) {
            // Written out, so that the loop over frames is vectorised.
            for (std::size_t f = 0; f < n; ++f) {
                float sum = 0.0f;
                sum += finite_f32(in[2 * f]);
                sum += finite_f32(in[2 * f + 1]);
                out[f] = sum / 2.0f;
            }
        } else {
            for (std::size_t f = 0; f < n; ++f) {
                float sum = 0.0f;
                for (std::size_t c = 0; c < cpf; ++c) sum += finite_f32(in[f * cpf + c]);
                out[f] = sum / static_cast<float>(cpf);
            }
        }
        i += n * cpf;
        frames -= n;
        r.line_fill += n;
        if (r.line_fill == kLineFrames) flush_batch(state);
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
