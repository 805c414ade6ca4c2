/*
 * Checks the path from raw microphone samples to 16 kHz mono 16-bit PCM. on_pcm_data converts each
 * sample to float, averages a frame's channels, filters, resamples and quantizes; the bytes gather
 * in pending_chunk, and full chunks go into a channel that the tests read through Harness. Value
 * tables pin the filter taps, the sample conversion and the quantizer. The pipeline tests then
 * compare whole signals with reference(), which borrows those same three pieces. The callback
 * tests cover the stop, mute and error flags. Tests that switch use_portable_filter_only must set
 * it back to false, as the switch outlives the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "mic/fake_audio_host.h"
#include "mic/pcm.h"

namespace kelo::mic {
namespace {

// A callback state whose chunks collect in a channel nobody drains.
struct Harness {
    // Held outside the state, so chunks can still be read after the state has been moved into a
    // callback, as EachFormatReadsItsOwnElementType does.
    Receiver<PcmChunk> rx;
    PcmCallbackState state;
    // The default capacity is far above what these tests produce, so no chunk is lost unless a
    // test asks for a small channel.
    Harness(std::uint32_t rate, std::uint16_t channels, std::size_t capacity = 1 << 20) {
        auto ch = make_channel<PcmChunk>(capacity);
        rx = std::move(ch.second);
        state.chunk_tx = std::move(ch.first);
        state.resampler = init_pcm_resampler(rate, channels);
        state.stop = make_flag(false);
        state.mute = make_flag(false);
        state.stream_error = make_flag(false);
        state.sample_rate = rate;
        state.channel_count = channels;
        // Since mute starts false, the first buffer already counts as a mute change, from muted to
        // unmuted.
        state.last_muted = true;
    }
    // Empties the channel: a second call gives only chunks completed since the first.
    std::vector<PcmChunk> drain() {
        std::vector<PcmChunk> out;
        while (auto c = rx.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    // The samples produced so far: handed-over chunks and the pending one.
    std::vector<std::int16_t> samples() {
        std::vector<std::int16_t> out;
        for (auto& c : drain()) append(out, c);
        append(out, state.resampler.pending_chunk);
        return out;
    }
    // Joins little-endian byte pairs: 0x00, 0x80 becomes 0x8000, which the cast turns into -32768.
    // Testing i + 1 against the size skips an odd last byte and copes with an empty chunk, where
    // size() - 1 would wrap around.
    static void append(std::vector<std::int16_t>& out, const PcmChunk& c) {
        for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
            out.push_back(static_cast<std::int16_t>(c[i] | (c[i + 1] << 8)));
        }
    }
};

TEST(PcmFilter, TapsMatchTheDesign) {
    struct Case {
        std::uint32_t rate;
        std::size_t first;
        std::vector<double> expected;
    };
    // Both rows are centred on tap 31: taps 28 to 34 for 48 kHz, 30 to 32 for 16 kHz. The values
    // are written to six decimals, so the tolerance of 5e-7 is half of the last digit.
    const Case cases[] = {
        {48000, 28, {0.032039, 0.149829, 0.256879, 0.300025, 0.256879, 0.149829, 0.032039}},
        {16000, 30, {0.098111, 0.899998, 0.098111}},
    };
    for (const auto& c : cases) {
        const auto r = init_pcm_resampler(c.rate, 1);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_NEAR(r.taps[c.first + i], c.expected[i], 5e-7) << c.rate << " tap " << c.first + i;
        }
    }
    for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u}) {
        const auto r = init_pcm_resampler(rate, 2);
        // Exact zeros, not just small values: the first output is taps[0] times the first input,
        // and FirstSampleAfterAResetIsZero relies on that being 0.
        EXPECT_EQ(r.taps[0], 0.0f) << rate;
        EXPECT_EQ(r.taps[62], 0.0f) << rate;
        // Tap 62 - i is the mirror of tap i around the centre. The comparison is exact, so both
        // halves must hold the very same floats.
        for (std::size_t i = 0; i < kTaps; ++i) EXPECT_EQ(r.taps[i], r.taps[62 - i]) << rate << " " << i;
        // The step is the distance between outputs, counted in input frames: 3 at 48 kHz, 2.75625
        // at 44.1 kHz, and 0.5 at 8 kHz, where each input frame gives two outputs.
        EXPECT_EQ(r.step, rate / 16000.0);
        EXPECT_EQ(r.channels_per_frame, 2u);
        EXPECT_TRUE(r.pending_chunk.empty());
        // A chunk can grow to its full size without the vector reallocating.
        EXPECT_GE(r.pending_chunk.capacity(), kChunkBytes);
    }
    // A channel count of 0 is taken as 1, which keeps the averaging from dividing by zero.
    EXPECT_EQ(init_pcm_resampler(16000, 0).channels_per_frame, 1u);
}

TEST(PcmQuantize, ValueTable) {
    // The scale is 32768, so 1.0 would give 32768 and is clamped to 32767, while -1.0 fits
    // exactly. -5/65536 is -2.5 steps and must give -3; rounding halves to even would give -2.
    // Finite values beyond full scale are clamped, but infinities and NaN become 0.
    const struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},  {-1.0f, -32768}, {2.5f, 32767}, {-7.0f, -32768}, {0.5f, 16384}, {-5.0f / 65536.0f, -3},
        {-0.0f, 0},     {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0}, {-std::numeric_limits<float>::infinity(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(quantize_sample(c.in), c.out) << c.in;
}

// Signed integers are divided by half their range, unsigned ones are first centred on their
// midpoint: for 8 bits, 255 gives (255 - 128) / 128 = 0.9921875. The largest value of a narrow
// type therefore stays below 1.0.
TEST(PcmConvert, EveryFormatValueTable) {
    EXPECT_EQ(sample_to_f32<std::uint8_t>(0), -1.0f);
    EXPECT_EQ(sample_to_f32<std::uint8_t>(128), 0.0f);
    EXPECT_EQ(sample_to_f32<std::uint8_t>(255), 0.9921875f);
    EXPECT_EQ(sample_to_f32<std::int8_t>(-128), -1.0f);
    EXPECT_EQ(sample_to_f32<std::int8_t>(127), 0.9921875f);
    EXPECT_EQ(sample_to_f32<std::int16_t>(-32768), -1.0f);
    EXPECT_EQ(sample_to_f32<std::int16_t>(16384), 0.5f);
    EXPECT_EQ(sample_to_f32<std::uint16_t>(32768), 0.0f);
    EXPECT_EQ(sample_to_f32<std::uint16_t>(0), -1.0f);
    EXPECT_EQ(sample_to_f32<I24>(I24{-8388608}), -1.0f);
    EXPECT_EQ(sample_to_f32<I24>(I24{4194304}), 0.5f);
    EXPECT_EQ(sample_to_f32<I24>(I24{1 << 24}), 2.0f);  // the whole container counts
    EXPECT_EQ(sample_to_f32<std::int32_t>(std::numeric_limits<std::int32_t>::min()), -1.0f);
    EXPECT_EQ(sample_to_f32<std::int32_t>(std::numeric_limits<std::int32_t>::max()), 1.0f);  // rounds up to 2^31
    EXPECT_EQ(sample_to_f32<std::int32_t>(1 << 30), 0.5f);
    EXPECT_EQ(sample_to_f32<std::int64_t>(std::numeric_limits<std::int64_t>::min()), -1.0f);
    EXPECT_EQ(sample_to_f32<std::int64_t>(std::int64_t{1} << 62), 0.5f);
    EXPECT_EQ(sample_to_f32<std::uint32_t>(0), -1.0f);
    EXPECT_EQ(sample_to_f32<std::uint32_t>(0x80000000u), 0.0f);
    EXPECT_EQ(sample_to_f32<std::uint32_t>(0xC0000000u), 0.5f);
    // 2^31 - 1 above the midpoint has no exact float and rounds to 2^31, so the result is a full
    // 1.0.
    EXPECT_EQ(sample_to_f32<std::uint32_t>(0xFFFFFFFFu), 1.0f);
    EXPECT_EQ(sample_to_f32<std::uint64_t>(0), -1.0f);
    EXPECT_EQ(sample_to_f32<std::uint64_t>(std::uint64_t{1} << 63), 0.0f);
    // 3 * 2^62 lies 2^62 above the midpoint 2^63, which is half of the positive range.
    EXPECT_EQ(sample_to_f32<std::uint64_t>(std::uint64_t{3} << 62), 0.5f);
    EXPECT_EQ(sample_to_f32<float>(-0.25f), -0.25f);
    EXPECT_EQ(sample_to_f32<double>(0.1), 0.1f);
    // Too large for a float, so it turns into infinity here; the pipeline has to silence it later,
    // as the end of NonFiniteInputIsSilence checks.
    EXPECT_TRUE(std::isinf(sample_to_f32<double>(1e300)));
}

// Non-finite samples count as silence.
TEST(PcmConvert, NonFiniteInputIsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> dirty(4000, 0.0f), clean(4000, 0.0f);
    // Every seventh sample is bad: infinity at 0, NaN at 7, infinity at 14 and so on. The clean
    // signal has 0 in the same places. A bad value that reached the filter would spoil every
    // output whose taps cover it, not just its own.
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        const float v = 0.3f * std::sin(0.01f * static_cast<float>(i));
        clean[i] = dirty[i] = v;
        if (i % 7 == 0) {
            dirty[i] = i % 2 ? nan : inf;
            clean[i] = 0.0f;
        }
    }
    Harness a(16000, 1), b(16000, 1);
    on_pcm_data(a.state, dirty.data(), dirty.size());
    on_pcm_data(b.state, clean.data(), clean.size());
    EXPECT_EQ(a.samples(), b.samples());

    // These doubles are finite and become infinite only when narrowed to float, so the check for
    // finite values has to come after the conversion.
    std::vector<double> huge(600, 1e300), zero(600, 0.0);
    Harness c(16000, 1), d(16000, 1);
    on_pcm_data(c.state, huge.data(), huge.size());
    on_pcm_data(d.state, zero.data(), zero.size());
    EXPECT_EQ(c.samples(), d.samples());
}

// Frames needed before the first chunk is complete, and between chunks.
TEST(PcmFraming, ChunksCompleteAtTheRightInputFrame) {
    const struct {
        std::uint32_t rate;
        std::size_t first_complete_after;  // frames fed
        std::size_t next_every;
    } cases[] = {{16000, 512, 512}, {48000, 1534, 1536}, {44100, 1410, 0}};
    for (const auto& c : cases) {
        Harness h(c.rate, 1);
        std::vector<float> frame(1, 0.25f);
        std::size_t fed = 0;
        // Stops one frame short, so that the next call alone must complete the chunk.
        for (; fed + 1 < c.first_complete_after; ++fed) on_pcm_data(h.state, frame.data(), 1);
        EXPECT_EQ(h.rx.waiting(), 0u) << c.rate;
        on_pcm_data(h.state, frame.data(), 1);
        ++fed;
        EXPECT_EQ(h.rx.waiting(), 1u) << c.rate;
        if (c.next_every != 0) {
            for (std::size_t i = 0; i + 1 < c.next_every; ++i) on_pcm_data(h.state, frame.data(), 1);
            EXPECT_EQ(h.rx.waiting(), 1u) << c.rate;
            on_pcm_data(h.state, frame.data(), 1);
            EXPECT_EQ(h.rx.waiting(), 2u) << c.rate;
        }
        for (const auto& chunk : h.drain()) EXPECT_EQ(chunk.size(), kChunkBytes);
    }
}

// An independent, plain reading of the pipeline: whole-signal filtering with
// explicit indexes and output positions by repeated addition.
template <class T>
std::vector<std::int16_t> reference(const std::vector<T>& interleaved, std::uint32_t rate, std::size_t channels) {
    // Taps and step come from the code under test, so a wrong design would not show up here;
    // TapsMatchTheDesign covers that.
    const auto design = init_pcm_resampler(rate, static_cast<std::uint16_t>(channels));
    std::vector<float> mono;
    // A frame cut off at the end of the input is left out, just as the callback gives no output
    // for it until the rest arrives.
    for (std::size_t f = 0; f + channels <= interleaved.size(); f += channels) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            float x = sample_to_f32<T>(interleaved[f + c]);
            if (!std::isfinite(x)) x = 0.0f;
            sum += x;
        }
        mono.push_back(sum / static_cast<float>(channels));
    }
    std::vector<float> filtered(mono.size());
    for (std::size_t n = 0; n < mono.size(); ++n) {
        // The sum runs from tap 0 upwards and must stay in that order: float addition depends on
        // order, and the results are compared for equality.
        float acc = design.taps[0] * mono[n];
        for (std::size_t k = 1; k < kTaps; ++k) {
            // Input from before the start counts as silence, as it does after a reset.
            const float x = n >= k ? mono[n - k] : 0.0f;
            const float p = design.taps[k] * x;
            acc = acc + p;
        }
        filtered[n] = acc;
    }
    std::vector<std::int16_t> out;
    double pos = 0.0;
    for (std::size_t n = 0; n < filtered.size(); ++n) {
        const float prev = n == 0 ? 0.0f : filtered[n - 1];
        // An output is due once the input has reached its position. At step 0.5 a frame gives two
        // outputs, at step 3 only every third frame gives one.
        while (pos <= static_cast<double>(n)) {
            // The weight between the previous filtered value (0) and the current one (1). Position
            // 2.75625 is reached at n = 3 and gives t = 0.75625; a position equal to n gives t =
            // 1, the current value itself.
            const float t = static_cast<float>((pos - static_cast<double>(n)) + 1.0);
            const float diff = filtered[n] - prev;
            const float scaled = diff * t;
            out.push_back(quantize_sample(prev + scaled));
            pos += design.step;
        }
    }
    return out;
}

// Gives the same samples for the same seed, so a failure can be repeated. The range stays a little
// inside 16-bit full scale.
std::vector<std::int16_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(-30000, 30000);
    std::vector<std::int16_t> v(n);
    for (auto& x : v) x = static_cast<std::int16_t>(dist(gen));
    return v;
}

TEST(PcmPipeline, MatchesThePlainReadingBitForBit) {
  for (bool portable : {false, true}) {
    use_portable_filter_only(portable);
    // The steps are 2.75625, 3, 0.5 and 1: a fractional ratio, a whole one, upsampling and no rate
    // change.
    for (const auto& c : std::vector<std::pair<std::uint32_t, std::size_t>>{{44100, 2}, {48000, 1}, {8000, 3}, {16000, 1}}) {
        const auto input = noise(c.second * 20000, c.first);
        Harness h(c.first, static_cast<std::uint16_t>(c.second));
        on_pcm_data(h.state, input.data(), input.size());
        EXPECT_EQ(h.samples(), reference(input, c.first, c.second))
            << c.first << " Hz, " << c.second << " channels" << (portable ? ", portable filter" : "");
    }
  }
  // Reached even after a mismatch, because EXPECT_EQ does not leave the test early.
  use_portable_filter_only(false);
}

TEST(PcmPipeline, RandomBufferSplitsGiveIdenticalBytes) {
    const auto input = noise(2 * 44100, 7);
    Harness whole(44100, 2);
    on_pcm_data(whole.state, input.data(), input.size());
    const auto want = whole.samples();
    std::mt19937 gen(99);
    for (int round = 0; round < 5; ++round) {
        Harness split(44100, 2);
        std::size_t at = 0;
        // A length of 0 leaves the position where it is and just draws again.
        while (at < input.size()) {
            // Odd lengths split frames across buffers; zero-length buffers occur too.
            const std::size_t n = std::min<std::size_t>(input.size() - at, std::uniform_int_distribution<int>(0, 999)(gen));
            on_pcm_data(split.state, input.data() + at, n);
            at += n;
        }
        EXPECT_EQ(split.samples(), want) << round;
    }
}

// Buffers of random length (frames split across buffers, empty ones, single
// frames, many batches at once) against the plain reading, at rates where
// every frame is filtered (16 and 44.1 kHz, 32 kHz at a whole ratio of 2)
// and where only the frames outputs use are (48 and 96 kHz), with both vector widths.
TEST(PcmPipeline, RandomSplitsMatchThePlainReadingBitForBit) {
    // Floats beyond full scale, tiny ones, and now and then a non-finite one.
    auto float_noise = [](std::size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
        std::vector<float> v(n);
        for (auto& x : v) {
            // About one sample in 64 is NaN, one is minus infinity and one is tiny; the rest reach
            // up to 1.5 and so also exercise the clamping.
            const unsigned pick = gen() % 64;
            x = pick == 0 ? std::numeric_limits<float>::quiet_NaN()
                : pick == 1 ? -std::numeric_limits<float>::infinity()
                : pick == 2 ? dist(gen) * 1e-30f
                            : dist(gen);
        }
        return v;
    };
    // Lengths up to a few batches, and often short ones.
    auto feed = [](Harness& h, const auto& input, unsigned seed) {
        std::mt19937 gen(seed);
        for (std::size_t at = 0; at < input.size();) {
            // About a third of the buffers hold at most 8 samples, which often cuts a multichannel
            // frame in two.
            const int limit = gen() % 3 == 0 ? 8 : 1500;
            const std::size_t n = std::min<std::size_t>(input.size() - at, std::uniform_int_distribution<int>(0, limit)(gen));
            on_pcm_data(h.state, input.data() + at, n);
            at += n;
        }
    };
    const struct {
        std::uint32_t rate;
        std::size_t channels;
    } cases[] = {{16000, 1}, {44100, 2}, {44100, 1}, {48000, 2}, {48000, 1}, {48000, 3}, {32000, 2}, {96000, 2}};
    for (bool portable : {false, true}) {
        use_portable_filter_only(portable);
        for (const auto& c : cases) {
            for (unsigned seed = 1; seed <= 3; ++seed) {
                // Half a second of audio. Adding the seed leaves an incomplete last frame in most
                // multichannel cases: with 2 channels, seed 1 leaves one sample over.
                const auto ints = noise(c.channels * c.rate / 2 + seed, c.rate + seed);
                const auto floats = float_noise(c.channels * c.rate / 2 + seed, c.rate * seed);
                Harness a(c.rate, static_cast<std::uint16_t>(c.channels)), b(c.rate, static_cast<std::uint16_t>(c.channels));
                feed(a, ints, seed);
                feed(b, floats, seed + 100);
                const std::string where = std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels, seed " +
                                          std::to_string(seed) + (portable ? ", portable filter" : "");
                EXPECT_EQ(a.samples(), reference(ints, c.rate, c.channels)) << "16-bit, " << where;
                EXPECT_EQ(b.samples(), reference(floats, c.rate, c.channels)) << "float, " << where;
            }
        }
    }
    use_portable_filter_only(false);
}

TEST(PcmPipeline, StereoIsTheAverageOfTheChannels) {
    std::vector<float> stereo, mono;
    for (int i = 0; i < 3000; ++i) {
        const float l = 0.5f * std::sin(0.02f * i), r = 0.25f * std::cos(0.03f * i);
        stereo.push_back(l);
        stereo.push_back(r);
        // Uses the same float arithmetic as the downmix, a sum divided by the channel count, so
        // the outputs can be compared for equality.
        mono.push_back((l + r) / 2.0f);
    }
    Harness s(16000, 2), m(16000, 1);
    on_pcm_data(s.state, stereo.data(), stereo.size());
    on_pcm_data(m.state, mono.data(), mono.size());
    EXPECT_EQ(s.samples(), m.samples());
}

TEST(PcmPipeline, FirstSampleAfterAResetIsZero) {
    std::vector<float> loud(10, 1.0f);
    Harness h(16000, 1);
    on_pcm_data(h.state, loud.data(), loud.size());
    const auto out = h.samples();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], 0);
}

// A 1 kHz tone keeps its frequency and level at every input rate and format.
TEST(PcmPipeline, ToneKeepsFrequencyAndLevel) {
    for (std::uint32_t rate : {16000u, 22050u, 44100u, 48000u, 96000u}) {
        // Two seconds of input, so about 32000 outputs at 16 kHz. The check on the size below also
        // keeps the slice up to 17000 within bounds.
        std::vector<float> tone(rate * 2);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * i / rate);
        Harness h(rate, 1);
        on_pcm_data(h.state, tone.data(), tone.size());
        auto out = h.samples();
        ASSERT_GT(out.size(), 31000u) << rate;
        // Skip the filter's start; look at one second.
        std::vector<double> y(out.begin() + 1000, out.begin() + 17000);
        double rms = 0;
        int crossings = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            rms += y[i] * y[i];
            // Zero counts as positive, so a sample exactly on the axis does not add a second
            // crossing.
            if (i > 0 && (y[i - 1] < 0) != (y[i] < 0)) ++crossings;
        }
        rms = std::sqrt(rms / y.size());
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 11585 in 16-bit units; the
        // level may be off by 1 percent. The tone crosses zero twice per period, so 1 kHz gives
        // 2000 crossings in the second looked at.
        EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0) * 32767.0, 0.01 * 11585) << rate;
        EXPECT_NEAR(crossings, 2000, 2) << rate;
    }
}

TEST(PcmCallback, MuteDropsBlocksAndUnmuteStartsAfresh) {
    // At 16 kHz, 700 samples give one chunk of 512 and leave 188 pending, which the mute must
    // throw away.
    const auto first = noise(700, 1), second = noise(5000, 2);
    Harness h(16000, 1);
    on_pcm_data(h.state, first.data(), first.size());
    ASSERT_EQ(h.rx.waiting(), 1u);
    // Taken out so that samples() at the end holds only what came after the unmute.
    h.drain();
    h.state.mute->store(true);
    on_pcm_data(h.state, second.data(), second.size());  // discarded, partial chunk dropped
    EXPECT_TRUE(h.state.resampler.pending_chunk.empty());
    EXPECT_EQ(h.rx.waiting(), 0u);
    h.state.mute->store(false);
    on_pcm_data(h.state, second.data(), second.size());
    Harness fresh(16000, 1);
    on_pcm_data(fresh.state, second.data(), second.size());
    // Equal only if the unmute also clears the filter's history and the output position; leftovers
    // of the first signal would change the opening samples.
    EXPECT_EQ(h.samples(), fresh.samples());
}

TEST(PcmCallback, AnEmptyBufferStillAppliesAMuteChange) {
    // Fewer than 512 samples, so everything stays in the pending chunk.
    const auto data = noise(300, 3);
    Harness h(16000, 1);
    on_pcm_data(h.state, data.data(), data.size());
    ASSERT_FALSE(h.state.resampler.pending_chunk.empty());
    h.state.mute->store(true);
    on_pcm_data(h.state, data.data(), 0);
    EXPECT_TRUE(h.state.resampler.pending_chunk.empty());
    EXPECT_TRUE(h.state.last_muted);
}

TEST(PcmCallback, StopIgnoresTheBufferAndTheMuteChange) {
    const auto data = noise(300, 4);
    Harness h(16000, 1);
    on_pcm_data(h.state, data.data(), data.size());
    // A copy, to compare with after the stop.
    const auto before = h.state.resampler.pending_chunk;
    h.state.stop->store(true);
    h.state.mute->store(true);
    on_pcm_data(h.state, data.data(), data.size());
    EXPECT_EQ(h.state.resampler.pending_chunk, before);
    // The first buffer set this to false. It is still false although mute is now on, so stop is
    // looked at before mute.
    EXPECT_FALSE(h.state.last_muted);
}

TEST(PcmCallback, TheNinthWaitingChunkIsLostAndFlagged) {
    Harness h(16000, 1, kChunkCapacity);
    // Exactly eight chunks at 16 kHz, with nothing left pending: the channel is full, but nothing
    // has been lost yet.
    const auto data = noise(512 * 8, 5);
    on_pcm_data(h.state, data.data(), data.size());
    EXPECT_EQ(h.rx.waiting(), 8u);
    EXPECT_FALSE(h.state.stream_error->load());
    on_pcm_data(h.state, data.data(), 512);
    // The chunks already waiting stay; the new one is dropped, and the callback returns instead of
    // waiting for room.
    EXPECT_EQ(h.rx.waiting(), 8u);
    EXPECT_TRUE(h.state.stream_error->load());
    // The conversion goes on with a fresh chunk.
    EXPECT_TRUE(h.state.resampler.pending_chunk.empty());
}

TEST(PcmCallback, ErrorCallbackSetsTheFlag) {
    auto flag = make_flag(false);
    on_stream_error(flag);
    EXPECT_TRUE(flag->load());
}

// The callback built for each format reads that format's element type.
TEST(PcmCallback, EachFormatReadsItsOwnElementType) {
    const double values[] = {0.5, -0.25, 0.75, -1.0};
    Harness expected(16000, 1);
    std::vector<float> f(600);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(values[i % 4]);
    on_pcm_data(expected.state, f.data(), f.size());
    const auto want = expected.samples();
    for (auto format : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::I64,
                        SampleFormat::U8, SampleFormat::U16, SampleFormat::U32, SampleFormat::U64, SampleFormat::F32,
                        SampleFormat::F64}) {
        Harness h(16000, 1);
        auto cb = make_pcm_callback(format, std::move(h.state));
        // Storage of 64-bit words gives the alignment that the widest sample types need, and one
        // word per sample is room enough for each format.
        std::vector<std::uint64_t> storage(f.size() + 1);
        auto* bytes = reinterpret_cast<std::uint8_t*>(storage.data());
        for (std::size_t i = 0; i < f.size(); ++i) {
            FakeAudioHost::encode_sample(values[i % 4], format, bytes + i * sample_bytes(format));
        }
        // The length is a count of samples, not of bytes.
        cb(bytes, f.size());
        // Destroys the callback together with the state moved into it, so only chunks already sent
        // can be read below.
        cb = nullptr;
        std::vector<std::int16_t> got;
        for (auto& c : h.drain()) Harness::append(got, c);
        // Chunked output only (the pending part left with the callback); the
        // integer formats hold the values to within their own resolution.
        ASSERT_EQ(got.size(), 512u) << format_name(format);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // One 8-bit step is 256 in 16-bit units, so 300 allows slightly more than one step.
            // The expected list holds 600 samples and is longer than the 512 compared.
            ASSERT_NEAR(got[i], want[i], format == SampleFormat::I8 || format == SampleFormat::U8 ? 300 : 2)
                << format_name(format) << " sample " << i;
        }
    }
}

}  // namespace
}  // namespace kelo::mic
