// Against a real sound server: the private daemon that .ci/run and
// scripts/test-mic-pulse start (a pipe source as the microphone, a sine
// source as a second input). Skipped when no such daemon is reachable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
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

// Writes a 440 Hz tone (44.1 kHz mono 16-bit) into a pipe source at the pace
// of real time until told to stop.
class ToneFeeder {
public:
    // A server that stops reading holds up the tone, never the test's end.
    explicit ToneFeeder(const std::string& fifo) : fd_(open_feed(fifo)) {
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            std::vector<std::int16_t> block(441);
            std::uint64_t n = 0;
            auto next = std::chrono::steady_clock::now();
            while (!quit_.load()) {
                for (auto& s : block) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * n++ / 44100.0));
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

TEST_F(PulseBackend, ChangingTheDefaultSourceEndsTheCapture) {
    const std::string mic_source = env("KELO_TEST_PULSE_MIC_SOURCE"), other = env("KELO_TEST_PULSE_OTHER_SOURCE");
    ToneFeeder tone(env("KELO_TEST_PULSE_OTHER_FIFO"));
    ASSERT_TRUE(tone.ok());
    ASSERT_EQ(run("pactl set-default-source " + other), 0);
    auto channel = std::make_shared<RecordingChannel>();
    auto info = mic_native_start(state, host::ShellHandle(), channel, 1, false, std::nullopt);
    if (!info) run("pactl set-default-source " + mic_source);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["inputSelection"], "default");
    ASSERT_TRUE(wait_for([&] { return channel->binary_count() >= 2; }, 5s)) << ::testing::PrintToString(channel->texts());
    ASSERT_EQ(run("pactl set-default-source " + mic_source), 0);
    ASSERT_TRUE(wait_for([&] { return !channel->texts().empty(); }, 5s));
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
