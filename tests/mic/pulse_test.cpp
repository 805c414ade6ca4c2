// Against a real sound server: the private daemon that .ci/run and
// scripts/test-mic-pulse start (a pipe source as the microphone, a second
// pipe source as another input), and sources that a test loads into it for
// itself. Skipped when no such daemon is reachable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "mic/mic.h"
#include "mic_test_util.h"
#include "tests/core/test_app.h"

namespace kelo::mic {
namespace {

using namespace std::chrono_literals;
using testing::RecordingChannel;
using testing::wait_for;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Opens a pipe source's file for writing; the server holds it open for reading.
int open_feed(const std::string& fifo) { return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

// Writes `n` bytes into a pipe opened non-blocking, waiting for room until
// `deadline`, or until `quit` says to stop. Gives how many bytes it wrote.
std::size_t feed_pipe(int fd, const std::uint8_t* bytes, std::size_t n, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>* quit = nullptr) {
    std::size_t done = 0;
    while (done < n && !(quit && quit->load())) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return done;
}

// Empties a pipe source's file of what an earlier run left in it, so that it
// does not reach the next capture as one burst.
void drain_pipe(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::uint8_t buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

// A module loaded into the test server for one test, unloaded at its end.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& args) {
        std::FILE* out = ::popen(("pactl load-module " + args).c_str(), "r");
        if (out == nullptr) return;
        char line[64] = {};
        if (std::fgets(line, sizeof line, out) != nullptr) index_ = std::atoi(line);
        if (::pclose(out) != 0) index_ = -1;
    }
    ~LoadedModule() {
        if (index_ >= 0) (void)std::system(("pactl unload-module " + std::to_string(index_)).c_str());
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    bool ok() const { return index_ >= 0; }

private:
    int index_ = -1;
};

// The samples of the binary messages, in order; each message is one chunk.
std::vector<std::int16_t> mono_samples(const RecordingChannel& channel) {
    std::vector<std::int16_t> got;
    for (const auto& m : channel.messages()) {
        if (!std::holds_alternative<host::Bytes>(m)) continue;
        const auto& b = std::get<host::Bytes>(m);
        EXPECT_EQ(b.size(), 1024u);
        for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
            got.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
        }
    }
    return got;
}

// A 440 Hz tone in a capture: its peak and its amplitude at 440 Hz from a
// quarter of a second after the tone begins (the first sample past a quarter
// of `expected`) to the end. None while less than a second of it is there.
struct ToneSize {
    double peak = 0;
    double amplitude = 0;
};
std::optional<ToneSize> measure_tone(const std::vector<std::int16_t>& got, double expected) {
    std::size_t onset = 0;
    while (onset < got.size() && std::abs(got[onset]) <= expected / 4) ++onset;
    const std::size_t from = onset + 4000;
    if (from + 16000 > got.size()) return std::nullopt;
    ToneSize size;
    double re = 0, im = 0;
    for (std::size_t i = from; i < got.size(); ++i) {
        size.peak = std::max(size.peak, std::abs(static_cast<double>(got[i])));
        const double phase = 2 * M_PI * 440.0 * static_cast<double>(i - from) / 16000.0;
        re += got[i] * std::cos(phase);
        im += got[i] * std::sin(phase);
    }
    size.amplitude = 2 * std::sqrt(re * re + im * im) / static_cast<double>(got.size() - from);
    return size;
}

class PulseBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (env("KELO_TEST_PULSE_FIFO").empty()) {
            GTEST_SKIP() << "no test sound server (KELO_TEST_PULSE_FIFO unset); scripts/test-mic-pulse starts one";
        }
        set_audio_host(nullptr);
        if (!audio_host()->devices()) GTEST_SKIP() << "the test sound server at " << env("PULSE_SERVER") << " is not reachable";
        scratch.emplace();
        dir = scratch->path();
    }
    static int run(const std::string& command) { return std::system(command.c_str()); }
    static std::vector<std::uint8_t> read_all(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::optional<kelo::testing::TempDir> scratch;
    std::string dir;
    MicState state;
};

TEST_F(PulseBackend, ListsTheServersSourcesWithTheirIds) {
    auto list = list_audio_devices(false);
    ASSERT_TRUE(list) << list.error();
    bool found = false;
    for (const auto& entry : *list) {
        EXPECT_EQ(entry["deviceName"], input_device_id(entry["deviceLabel"].get<std::string>()));
        EXPECT_EQ(entry["backend"], "pulseaudio");
        if (entry["deviceLabel"] == env("KELO_TEST_PULSE_MIC")) {
            found = true;
            EXPECT_EQ(entry["sampleRate"], 48000);
            EXPECT_EQ(entry["channels"], 2);
        }
        // A sink's monitor is not an input.
        EXPECT_EQ(entry["deviceLabel"].get<std::string>().find("Monitor"), std::string::npos) << entry.dump();
    }
    EXPECT_TRUE(found) << list->dump();
    auto snapshot = list_audio_devices(true);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ((*snapshot)["deviceName"].get<std::string>().rfind("output-", 0), 0u);
}

// The best normalised correlation of the reference against the capture, with
// the lag searched around where the sound begins in each.
double best_correlation(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& ref) {
    auto onset = [](const std::vector<std::int16_t>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (std::abs(v[i]) > 1500) return static_cast<long>(i);
        }
        return 0L;
    };
    const long guess = onset(got) - onset(ref);
    double best = 0.0;
    for (long lag = guess - 400; lag <= guess + 400; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            const long j = static_cast<long>(i) + lag;
            const double x = ref[i];
            const double y = j >= 0 && j < static_cast<long>(got.size()) ? got[j] : 0.0;
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

TEST_F(PulseBackend, SpeechThroughThePipeSourceComesOutAs16kMonoPcm) {
    const std::string wav = dir + "/speech.wav", feed = dir + "/feed.raw", ref = dir + "/ref.raw";
    ASSERT_EQ(run("espeak-ng -w '" + wav + "' 'Seven quick lessons on the theory of waves, explained slowly.'"), 0);
    ASSERT_EQ(run("sox '" + wav + "' -t raw -r 48000 -c 2 -e floating-point -b 32 -L '" + feed + "'"), 0);
    ASSERT_EQ(run("sox '" + wav + "' -t raw -r 16000 -c 1 -e signed-integer -b 16 -L '" + ref + "'"), 0);
    const auto feed_bytes = read_all(feed);
    const auto ref_bytes = read_all(ref);
    ASSERT_GT(feed_bytes.size(), 48000u * 8);

    auto channel = std::make_shared<RecordingChannel>();
    auto info = mic_native_start(state, host::ShellHandle(), channel, 1, false, env("KELO_TEST_PULSE_MIC"));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["sampleRate"], 48000);
    EXPECT_EQ((*info)["channels"], 2);
    EXPECT_EQ((*info)["inputSelection"], "user");
    EXPECT_EQ((*info)["deviceLabel"], env("KELO_TEST_PULSE_MIC"));

    // Feed the pipe at the pace of real time, then a little silence. The
    // server reads it as it plays; one that stops reading fails the test
    // within half a minute past the sound's own length.
    const int fd = open_feed(env("KELO_TEST_PULSE_FIFO"));
    ASSERT_GE(fd, 0) << "cannot open the pipe source " << env("KELO_TEST_PULSE_FIFO") << ": " << std::strerror(errno);
    std::vector<std::uint8_t> data(feed_bytes);
    data.resize(data.size() + 48000 * 8 / 2, 0);  // 0.5 s of zeros (0.0f)
    const std::size_t slice = 48000 * 8 / 100;   // 10 ms
    auto next = std::chrono::steady_clock::now();
    const auto deadline = next + std::chrono::milliseconds(data.size() / slice * 10) + 30s;
    std::size_t fed = 0;
    for (std::size_t at = 0; at < data.size() && fed == at; at += slice) {
        fed += feed_pipe(fd, data.data() + at, std::min(slice, data.size() - at), deadline);
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(300ms);
    auto stopped = mic_native_stop(state, 1);
    ::close(fd);
    ASSERT_EQ(fed, data.size()) << "the sound server stopped reading the pipe source: it took " << fed << " of "
                                << data.size() << " bytes by the deadline";
    ASSERT_TRUE(stopped) << stopped.error();

    std::vector<std::int16_t> got;
    for (const auto& m : channel->messages()) {
        ASSERT_TRUE(std::holds_alternative<host::Bytes>(m)) << std::get<std::string>(m);
        const auto& b = std::get<host::Bytes>(m);
        ASSERT_EQ(b.size(), 1024u);
        for (std::size_t i = 0; i < b.size(); i += 2) got.push_back(static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)));
    }
    std::vector<std::int16_t> reference(ref_bytes.size() / 2);
    for (std::size_t i = 0; i < reference.size(); ++i) {
        reference[i] = static_cast<std::int16_t>(ref_bytes[2 * i] | (ref_bytes[2 * i + 1] << 8));
    }
    ASSERT_GE(got.size(), reference.size());
    EXPECT_GT(best_correlation(got, reference), 0.95);
}

// Writes a 440 Hz tone of `amplitude` on the first channel, and silence on
// the others, into a pipe source (16-bit frames of `channels` samples at
// `rate`) at the pace of real time until told to stop.
class ToneFeeder {
public:
    // A server that stops reading holds up the tone, never the test's end.
    ToneFeeder(const std::string& fifo, std::uint32_t rate, unsigned channels, double amplitude)
        : fd_(open_feed(fifo)) {
        if (fd_ < 0) return;
        thread_ = std::thread([this, rate, channels, amplitude] {
            // A server that has gone away fails the write, not the process.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            const std::size_t frames = rate / 100;  // 10 ms
            std::vector<std::int16_t> block(frames * channels, 0);
            std::uint64_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!quit_.load()) {
                for (std::size_t f = 0; f < frames; ++f, ++n) {
                    block[f * channels] = static_cast<std::int16_t>(
                        std::lround(amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / rate)));
                }
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
                if (feed_pipe(fd_, bytes, block.size() * 2, std::chrono::steady_clock::time_point::max(), &quit_) <
                    block.size() * 2)
                    return;
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ToneFeeder() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A source is recorded in its own channel count and order, whatever its map,
// and the mono value is the average of its channels: a tone on the first
// channel alone comes out at 1/channels of its size.
TEST_F(PulseBackend, EachSourceIsCapturedInItsOwnChannelLayout) {
    struct Layout {
        const char* name;
        const char* spec;
        unsigned channels;
    };
    const Layout layouts[] = {
        {"stereo, standard map", "channels=2", 2},
        {"two auxiliary channels", "channels=2 channel_map=aux0,aux1", 2},
        {"eight channels (no standard map)", "channels=8", 8},
        {"the most channels a source may have", "channels=32", 32},
    };
    constexpr double kTone = 16000;
    std::uint64_t id = 0;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        ++id;
        const std::string tag = "kelo_layout_" + std::to_string(::getpid()) + "_" + std::to_string(id);
        const std::string fifo = dir + "/" + tag + ".fifo";
        LoadedModule source("module-pipe-source source_name=" + tag + " file=" + fifo + " format=s16le rate=48000 " +
                            layout.spec + " source_properties=device.description=" + tag);
        ASSERT_TRUE(source.ok());
        auto channel = std::make_shared<RecordingChannel>();
        auto info = mic_native_start(state, host::ShellHandle(), channel, id, false, tag);
        if (!info) {
            ADD_FAILURE() << info.error();
            continue;
        }
        EXPECT_EQ((*info)["channels"], layout.channels);
        EXPECT_EQ((*info)["sampleRate"], 48000);
        const double expected = kTone / layout.channels;
        std::optional<ToneSize> size;
        {
            ToneFeeder tone(fifo, 48000, layout.channels, kTone);
            EXPECT_TRUE(tone.ok());
            // 2.5 seconds of capture, with at least a second of the tone.
            wait_for(
                [&] {
                    if (!channel->texts().empty()) return true;
                    if (channel->binary_count() < 80) return false;
                    size = measure_tone(mono_samples(*channel), expected);
                    return size.has_value();
                },
                60s);
        }
        EXPECT_TRUE(mic_native_stop(state, id));
        EXPECT_TRUE(channel->texts().empty()) << ::testing::PrintToString(channel->texts());
        if (!size) {
            ADD_FAILURE() << "no tone of about " << expected << " in " << channel->binary_count() << " chunks";
            continue;
        }
        EXPECT_NEAR(size->peak, expected, expected * 0.2);
        EXPECT_NEAR(size->amplitude, expected, expected * 0.2);
    }
}

// A source with a long fixed latency posts seconds of audio in one block;
// the capture takes it at the pace of its samples and keeps going. A capture
// thread that stops taking chunks still ends it.
TEST_F(PulseBackend, BlocksLongerThanTheChunkChannelAreTakenAtTheirPace) {
    const std::string tag = "kelo_blocks_" + std::to_string(::getpid());
    // Its 440 Hz sine at half scale comes in blocks of 2 seconds.
    LoadedModule sine("module-sine-source source_name=" + tag +
                      " rate=48000 source_properties=device.description=" + tag);
    ASSERT_TRUE(sine.ok());
    auto channel = std::make_shared<RecordingChannel>();
    // A capture thread that keeps up with real time, though each send takes
    // it a while: a block's worth of chunks at once would outrun it. The
    // while is short beside the 32 ms of audio in a chunk, so that a thread
    // on a busy machine, which gets the processor late, still keeps up.
    channel->hold_sends(2ms);
    auto info = mic_native_start(state, host::ShellHandle(), channel, 1, false, tag);
    ASSERT_TRUE(info) << info.error();
    // Three of its blocks.
    wait_for([&] { return channel->binary_count() >= 150 || !channel->texts().empty(); }, 60s);
    ASSERT_TRUE(channel->texts().empty()) << ::testing::PrintToString(channel->texts());
    ASSERT_GE(channel->binary_count(), 150u);
    auto size = measure_tone(mono_samples(*channel), 16384);
    ASSERT_TRUE(size);
    EXPECT_NEAR(size->amplitude, 16384, 16384 * 0.2);

    // A second's stall: more than the chunk channel holds, less than the
    // two seconds without chunks that would end the capture first.
    channel->hold_sends(1s);
    ASSERT_TRUE(wait_for([&] { return !channel->texts().empty(); }, 60s));
    EXPECT_EQ(channel->texts().front(), R"({"code":"native_stream_error_or_overrun","type":"error"})");
    EXPECT_TRUE(mic_native_stop(state, 1));
}

TEST_F(PulseBackend, ChangingTheDefaultSourceEndsTheCapture) {
    const std::string mic_source = env("KELO_TEST_PULSE_MIC_SOURCE"), other = env("KELO_TEST_PULSE_OTHER_SOURCE");
    const std::string other_fifo = env("KELO_TEST_PULSE_OTHER_FIFO");
    // A tone left in the pipe would reach the capture as one burst at its start.
    drain_pipe(other_fifo);
    ASSERT_EQ(run("pactl set-default-source " + other), 0);
    struct RestoreDefault {
        std::string source;
        ~RestoreDefault() { (void)run("pactl set-default-source " + source); }
    } restore{mic_source};
    auto channel = std::make_shared<RecordingChannel>();
    auto info = mic_native_start(state, host::ShellHandle(), channel, 1, false, std::nullopt);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["inputSelection"], "default");
    // The source reads its pipe while it is recorded: the tone starts now.
    ToneFeeder tone(other_fifo, 44100, 1, 8000);
    ASSERT_TRUE(tone.ok());
    ASSERT_TRUE(wait_for([&] { return channel->binary_count() >= 2; }, 30s))
        << ::testing::PrintToString(channel->texts());
    ASSERT_EQ(run("pactl set-default-source " + mic_source), 0);
    ASSERT_TRUE(wait_for([&] { return !channel->texts().empty(); }, 30s));
    EXPECT_EQ(channel->texts().front(), R"({"code":"native_default_input_changed","type":"error"})");
    EXPECT_TRUE(mic_native_stop(state, 1));
}

TEST_F(PulseBackend, DeviceListingThroughTheProgram) {
    const std::string out = dir + "/devices.json";
    ASSERT_EQ(run(scratch->home_env() + " '" KELO_INVOKE_PATH "' mic_native_devices '{}' > '" + out + "'"), 0);
    const auto bytes = read_all(out);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("\"deviceName\":\"" + input_device_id(env("KELO_TEST_PULSE_MIC")) + "\""), std::string::npos)
        << text;
}

}  // namespace
}  // namespace kelo::mic
