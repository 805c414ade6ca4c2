// The microphone conversion (any device format to 16 kHz mono 16-bit) against
// libsoxr and speexdsp doing the same job on the same samples: downmix to
// mono, resample to 16 kHz, 16-bit output. Throughput in input frames per
// second (best of several runs), and the SNR of each for a 1 kHz tone.
//   cmake --build build --target kelo-pcm-bench && build/kelo-pcm-bench
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mic/pcm.h"

using namespace kelo::mic;

namespace {

// Each job converts 10 s of input: 480,000 frames at 48 kHz, 441,000 at 44.1 kHz.
constexpr double kSeconds = 10.0;
// Every converter gets its input in blocks of this many frames, which is 10 ms at 48 kHz. The
// peers also size their mono and output buffers by it, which suffices because both input rates lie
// above 16 kHz and a block yields only about a third as many samples.
constexpr std::size_t kBlockFrames = 480;
constexpr int kRuns = 15;

// SNR of a 1 kHz tone: the least-squares fit of a 1 kHz sinusoid (plus
// offset) over the steady middle of the output against what is left.
double tone_snr(const std::vector<std::int16_t>& y) {
    // Leaves out 1,600 samples (0.1 s) at each end, so filter start-up and run-out do not count as
    // noise. An output of 160,000 samples is judged over 1,600 to 158,400; one of 3,200 or fewer
    // keeps its tail.
    const std::size_t from = 1600, to = y.size() > 3200 ? y.size() - 1600 : y.size();
    // Sums of products of the three basis functions (sine, cosine, constant) with each other, then
    // with the output. They fill the symmetric matrix and the right-hand side below.
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, n = 0, ys = 0, yc = 0, y1 = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double s = std::sin(2 * M_PI * 1000.0 * i / 16000.0), c = std::cos(2 * M_PI * 1000.0 * i / 16000.0);
        ss += s * s, cc += c * c, sc += s * c, s1 += s, c1 += c, n += 1;
        ys += y[i] * s, yc += y[i] * c, y1 += y[i];
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
    const double r[3] = {ys, yc, y1};
    // Expands the determinant along the first row.
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    double coef[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i][j] = j == k ? r[i] : m[i][j];
        // Column k was replaced by the right-hand side, so this yields unknown k: 0 the sine part,
        // 1 the cosine part, 2 the offset. Fitting sine and cosine together absorbs any phase
        // shift, so a converter's delay is not counted as noise.
        coef[k] = det(t) / d;
    }
    double sig = 0, noise = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double s = std::sin(2 * M_PI * 1000.0 * i / 16000.0), c = std::cos(2 * M_PI * 1000.0 * i / 16000.0);
        // The offset is left out of the signal here and out of the error below, so a constant bias
        // counts as neither.
        const double fit = coef[0] * s + coef[1] * c;
        const double e = y[i] - fit - coef[2];
        sig += fit * fit;
        noise += e * e;
    }
    // Both sums are powers, hence the factor 10: noise at a millionth of the signal gives 60 dB.
    return 10 * std::log10(sig / noise);
}

// Interleaved stereo with the same value in both channels, so a downmix by averaging gives the
// tone back at its own level.
template <class T>
std::vector<T> stereo_tone(std::uint32_t rate) {
    const std::size_t frames = static_cast<std::size_t>(rate * kSeconds);
    std::vector<T> v(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double x = 0.5 * std::sin(2 * M_PI * 1000.0 * f / rate);
        T s;
        if constexpr (std::is_same_v<T, float>) {
            s = static_cast<float>(x);
        } else {
            // Half scale times 32767 peaks near 16384, well inside the 16-bit range.
            s = static_cast<T>(std::lround(x * 32767));
        }
        v[2 * f] = v[2 * f + 1] = s;
    }
    return v;
}

struct Outcome {
    double frames_per_second = 0;
    std::vector<std::int16_t> output;
};

// Runs the job kRuns times and keeps the fastest time with the output of that run. The converters
// are created inside the job, so their set-up is part of the time.
Outcome timed(std::size_t frames, const std::function<std::vector<std::int16_t>()>& job) {
    Outcome out;
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto y = job();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) {
            best = s;
            out.output = std::move(y);
        }
    }
    // Counts input frames, not output samples, so converters that return slightly different
    // lengths stay comparable.
    out.frames_per_second = frames / best;
    return out;
}

// Feeds the samples block by block to the callback and collects what it sends through the channel.
// The sending end moves into the callback's state; the receiving end stays here and is drained
// after each block, so chunks do not pile up.
template <class T>
std::vector<std::int16_t> ours(const std::vector<T>& in, std::uint32_t rate, SampleFormat format) {
    auto ch = make_channel<PcmChunk>(1 << 16);
    PcmCallbackState st;
    st.chunk_tx = std::move(ch.first);
    st.resampler = init_pcm_resampler(rate, 2);
    st.stop = make_flag(false);
    st.mute = make_flag(false);
    st.stream_error = make_flag(false);
    st.sample_rate = rate;
    st.channel_count = 2;
    auto cb = make_pcm_callback(format, std::move(st));
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(16000 * kSeconds) + 1024);
    std::optional<PcmChunk> chunk;
    // The index counts interleaved samples, so a block of 480 frames advances it by 960. The last
    // block may be shorter.
    for (std::size_t at = 0; at < in.size(); at += kBlockFrames * 2) {
        cb(in.data() + at, std::min(kBlockFrames * 2, in.size() - at));
        while ((chunk = ch.second.try_recv())) {
            // Little-endian samples, as this machine stores them.
            const std::size_t at_out = out.size();
            // A chunk's size is in bytes, two per sample: 320 bytes add 160 samples.
            out.resize(at_out + chunk->size() / 2);
            std::memcpy(out.data() + at_out, chunk->data(), chunk->size());
            chunk.reset();
        }
    }
    return out;
}

// Averages each pair into one mono sample. The 16-bit values are added as int, so 32767 + 32767
// does not overflow, and the division truncates towards zero.
template <class T>
void downmix(const T* in, std::size_t frames, T* mono) {
    for (std::size_t f = 0; f < frames; ++f) {
        if constexpr (std::is_same_v<T, float>) {
            mono[f] = (in[2 * f] + in[2 * f + 1]) * 0.5f;
        } else {
            mono[f] = static_cast<T>((in[2 * f] + in[2 * f + 1]) / 2);
        }
    }
}

// Mixes down each block first and gives soxr a single channel, so the downmix is timed as part of
// the job. The input type follows T; the output is 16-bit in both cases.
template <class T>
std::vector<std::int16_t> soxr_run(const std::vector<T>& in, std::uint32_t rate, unsigned long quality) {
    const auto io = soxr_io_spec(std::is_same_v<T, float> ? SOXR_FLOAT32_I : SOXR_INT16_I, SOXR_INT16_I);
    const auto q = soxr_quality_spec(quality, 0);
    soxr_error_t e = nullptr;
    soxr_t s = soxr_create(rate, 16000, 1, &e, &io, &q, nullptr);
    std::vector<T> mono(kBlockFrames);
    std::vector<std::int16_t> out, buf(kBlockFrames);
    out.reserve(static_cast<std::size_t>(16000 * kSeconds) + 1024);
    for (std::size_t at = 0; at < in.size(); at += kBlockFrames * 2) {
        const std::size_t frames = std::min(kBlockFrames * 2, in.size() - at) / 2;
        downmix(in.data() + at, frames, mono.data());
        std::size_t done = 0;
        soxr_process(s, mono.data(), frames, nullptr, buf.data(), buf.size(), &done);
        // Appends only the samples this call produced; the number varies from block to block.
        out.insert(out.end(), buf.begin(), buf.begin() + done);
    }
    soxr_delete(s);
    return out;
}

template <class T>
std::vector<std::int16_t> speex_run(const std::vector<T>& in, std::uint32_t rate, int quality) {
    int e = 0;
    SpeexResamplerState* s = speex_resampler_init(1, rate, 16000, quality, &e);
    // Skips the zeros the filter would otherwise put out at the start because of its delay.
    speex_resampler_skip_zeros(s);
    std::vector<T> mono(kBlockFrames);
    std::vector<std::int16_t> out, buf(kBlockFrames);
    std::vector<float> fbuf(kBlockFrames);
    out.reserve(static_cast<std::size_t>(16000 * kSeconds) + 1024);
    for (std::size_t at = 0; at < in.size(); at += kBlockFrames * 2) {
        spx_uint32_t frames = static_cast<spx_uint32_t>(std::min(kBlockFrames * 2, in.size() - at) / 2);
        downmix(in.data() + at, frames, mono.data());
        // Both counts go in as available sizes and come back as amounts used, so they are set anew
        // for each block.
        spx_uint32_t produced = static_cast<spx_uint32_t>(buf.size());
        if constexpr (std::is_same_v<T, float>) {
            speex_resampler_process_float(s, 0, mono.data(), &frames, fbuf.data(), &produced);
            for (spx_uint32_t i = 0; i < produced; ++i) {
                // A resampling filter can overshoot full scale, so the value is clamped first; 1.0
                // then becomes 32767 and fits 16 bits.
                const float v = std::max(-1.0f, std::min(1.0f, fbuf[i]));
                out.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0f)));
            }
        } else {
            speex_resampler_process_int(s, 0, mono.data(), &frames, buf.data(), &produced);
            out.insert(out.end(), buf.begin(), buf.begin() + produced);
        }
    }
    speex_resampler_destroy(s);
    return out;
}

template <class T>
void table(const char* title, std::uint32_t rate, SampleFormat format) {
    const auto in = stereo_tone<T>(rate);
    const std::size_t frames = in.size() / 2;
    std::printf("\n%s: %.0f s of a 1 kHz tone at half scale, blocks of %zu frames\n", title, kSeconds, kBlockFrames);
    std::printf("%-26s %16s %10s\n", "converter", "Mframes/s", "SNR dB");
    // The timing has finished by the time a row is printed, so the SNR calculation costs no
    // converter anything.
    auto row = [&](const std::string& name, const Outcome& o) {
        std::printf("%-26s %16.1f %10.1f\n", name.c_str(), o.frames_per_second / 1e6, tone_snr(o.output));
    };
    row("kelo (63-tap + linear)", timed(frames, [&] { return ours(in, rate, format); }));
    for (int q : {0, 3, 5}) {
        row("speexdsp quality " + std::to_string(q), timed(frames, [&] { return speex_run(in, rate, q); }));
    }
    row("soxr quick", timed(frames, [&] { return soxr_run(in, rate, SOXR_QQ); }));
    row("soxr low", timed(frames, [&] { return soxr_run(in, rate, SOXR_LQ); }));
    row("soxr high", timed(frames, [&] { return soxr_run(in, rate, SOXR_HQ); }));
}

}  // namespace

int main() {
    // The two inputs cover both sample types and two kinds of ratio: 48 kHz is exactly 3:1 to 16
    // kHz, while 44.1 kHz is 441:160.
    table<float>("48 kHz stereo float", 48000, SampleFormat::F32);
    table<std::int16_t>("44.1 kHz stereo 16-bit", 44100, SampleFormat::I16);
    return 0;
}
