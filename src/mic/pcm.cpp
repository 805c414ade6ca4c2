#include "mic/pcm.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace kelo::mic {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

void hand_over(PcmCallbackState& state) {
    PcmChunk full;
    full.swap(state.resampler.pending_chunk);
    state.resampler.pending_chunk.reserve(kChunkBytes);
    if (!state.chunk_tx.try_send(std::move(full))) state.stream_error->store(true, std::memory_order_release);
}

// Takes one converted sample through the frame average, the filter and the
// interpolation to the output rate.
inline void push_sample(PcmCallbackState& state, float x) {
    PcmResampler& r = state.resampler;
    if (!std::isfinite(x)) x = 0.0f;
    r.frame_sum += x;
    r.frame_fill += 1;
    if (r.frame_fill < r.channels_per_frame) return;
    const float m = r.frame_sum / static_cast<float>(r.channels_per_frame);
    r.history_ring[r.ring_pos] = m;
    r.frame_sum = 0.0f;
    r.frame_fill = 0;

    float cur = r.taps[0] * r.history_ring[r.ring_pos];
    std::size_t idx = r.ring_pos;
    for (std::size_t k = 1; k < kTaps; ++k) {
        idx = idx == 0 ? kTaps - 1 : idx - 1;
        const float product = r.taps[k] * r.history_ring[idx];
        cur = cur + product;
    }
    r.ring_pos = r.ring_pos == kTaps - 1 ? 0 : r.ring_pos + 1;

    const double frame = static_cast<double>(r.frames_in);
    while (r.out_pos <= frame) {
        const float t = static_cast<float>((r.out_pos - frame) + 1.0);
        const float y = r.prev_filtered + (cur - r.prev_filtered) * t;
        const auto q = static_cast<std::uint16_t>(quantize_sample(y));
        r.pending_chunk.push_back(static_cast<std::uint8_t>(q & 0xff));
        r.pending_chunk.push_back(static_cast<std::uint8_t>(q >> 8));
        if (r.pending_chunk.size() >= kChunkBytes) hand_over(state);
        r.out_pos += r.step;
    }
    r.prev_filtered = cur;
    r.frames_in += 1;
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

std::int16_t quantize_sample(float y) {
    if (!std::isfinite(y)) return 0;
    y = std::min(1.0f, std::max(-1.0f, y));
    const float scaled = y < 0.0f ? y * 32768.0f : y * 32767.0f;
    const float rounded = std::round(scaled);
    const float clamped = std::min(32767.0f, std::max(-32768.0f, rounded));
    return static_cast<std::int16_t>(clamped);
}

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

template <class T>
void on_pcm_data(PcmCallbackState& state, const T* samples, std::size_t count) {
    if (state.stop->load(std::memory_order_acquire)) return;
    const bool muted = state.mute->load(std::memory_order_acquire);
    if (muted != state.last_muted) {
        state.resampler = init_pcm_resampler(state.sample_rate, state.channel_count);
        state.last_muted = muted;
    }
    if (muted) return;
    for (std::size_t i = 0; i < count; ++i) push_sample(state, sample_to_f32<T>(samples[i]));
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

void on_stream_error(const Flag& stream_error) { stream_error->store(true, std::memory_order_release); }

}  // namespace kelo::mic
