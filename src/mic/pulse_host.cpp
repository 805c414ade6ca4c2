// The PulseAudio backend of the audio host. Every query opens its own
// connection; a stream has a connection of its own, whose main-loop thread
// is the stream thread that runs the callbacks.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "mic/audio_host.h"
#include "support/cloexec_scope.h"

namespace kelo::mic {
namespace {

constexpr pa_usec_t kOperationTimeout = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;
// Captured audio reaches the data callback in parts of at most one fragment,
// as from a device with 20 ms periods, whatever block length the server
// posts in (a source with a long fixed latency posts seconds at once, and so
// does a server that was held up, with its backlog). The parts go at the pace
// of their own samples at the stream's rate, a quarter faster so that a
// backlog is worked off, and after a pause at most two parts go at once: the
// chunk channel fills faster than real time only while the capture thread
// stalls.
constexpr double kCatchUp = 1.25;
constexpr std::size_t kBurstParts = 2;
// Audio held back for pacing beyond this much ends the stream as an overflow.
constexpr pa_usec_t kMaxWaiting = 10 * PA_USEC_PER_SEC;

// A threaded main loop with one context. Waits run with the loop locked.
class Connection {
public:
    static std::unique_ptr<Connection> open() {
        std::unique_ptr<Connection> c(new Connection());
        {
            // The connection's shared memory is made here, by the library, without close-on-exec.
            support::CloexecScope scope;
            c->loop_ = pa_threaded_mainloop_new();
            if (c->loop_ == nullptr) return nullptr;
            c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "kelo");
            if (c->ctx_ == nullptr) return nullptr;
            pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
            if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
        }
        if (pa_threaded_mainloop_start(c->loop_) < 0) return nullptr;
        c->started_ = true;
        c->lock();
        const bool ready = c->wait([&] {
            auto s = pa_context_get_state(c->ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        const bool good = ready && pa_context_get_state(c->ctx_) == PA_CONTEXT_READY;
        c->unlock();
        if (!good) return nullptr;
        return c;
    }

    ~Connection() {
        if (loop_ != nullptr && started_) lock();
        if (ctx_ != nullptr) {
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_ != nullptr && started_) {
            unlock();
            pa_threaded_mainloop_stop(loop_);
        }
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    }

    void lock() { pa_threaded_mainloop_lock(loop_); }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    pa_context* ctx() const { return ctx_; }

    // With the loop locked: waits until done() holds or the time is up.
    bool wait(const std::function<bool()>& done) {
        timed_out_ = false;
        pa_time_event* timer = pa_context_rttime_new(ctx_, pa_rtclock_now() + kOperationTimeout, &Connection::on_timeout, this);
        while (!done() && !timed_out_) pa_threaded_mainloop_wait(loop_);
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return done();
    }
    // With the loop locked: runs an operation to its end.
    bool run(pa_operation* op) {
        if (op == nullptr) return false;
        pa_operation_set_state_callback(
            op, [](pa_operation*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
        const bool done = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    // Called on the loop thread when the context fails after it was ready.
    std::function<void()> on_failure;

private:
    Connection() = default;
    static void on_state(pa_context* c, void* self) {
        auto* conn = static_cast<Connection*>(self);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && conn->on_failure) conn->on_failure();
        conn->signal();
    }
    static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* conn = static_cast<Connection*>(self);
        conn->timed_out_ = true;
        conn->signal();
    }
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
    bool timed_out_ = false;
};

// The element type a device's native format is delivered in, and the
// format asked of the server for it (byte order and companded formats are
// converted by the server; packed 24-bit comes in 32-bit words).
struct FormatChoice {
    SampleFormat format;
    pa_sample_format_t request;
};
FormatChoice choose_format(pa_sample_format_t native) {
    switch (native) {
        case PA_SAMPLE_U8: return {SampleFormat::U8, PA_SAMPLE_U8};
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE: return {SampleFormat::F32, PA_SAMPLE_FLOAT32NE};
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE: return {SampleFormat::I32, PA_SAMPLE_S32NE};
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE: return {SampleFormat::I24, PA_SAMPLE_S24_32NE};
        default: return {SampleFormat::I16, PA_SAMPLE_S16NE};
    }
}
pa_sample_format_t request_for(SampleFormat format) {
    switch (format) {
        case SampleFormat::U8: return PA_SAMPLE_U8;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I24: return PA_SAMPLE_S24_32NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        default: return PA_SAMPLE_INVALID;
    }
}

struct DeviceRecord {
    Direction direction = Direction::Capture;
    std::string server_name;
    std::optional<std::string> description;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

class PulseDevice : public AudioDevice {
public:
    explicit PulseDevice(DeviceRecord r) : r_(std::move(r)) {}
    Direction direction() const override { return r_.direction; }
    Result<std::string> name() const override {
        if (!r_.description) return err("device has no description");
        return *r_.description;
    }
    Result<StreamConfig> default_input_config() const override {
        if (r_.direction != Direction::Capture) return err("not an input device");
        return config();
    }
    Result<StreamConfig> default_output_config() const override {
        if (r_.direction != Direction::Render) return err("not an output device");
        return config();
    }
    const std::string& server_name() const { return r_.server_name; }
    const pa_channel_map& channel_map() const { return r_.map; }

private:
    StreamConfig config() const {
        return StreamConfig{r_.spec.rate, static_cast<std::uint16_t>(r_.spec.channels), choose_format(r_.spec.format).format};
    }
    DeviceRecord r_;
};

struct ServerView {
    std::vector<DeviceRecord> devices;  // inputs, then outputs, each in index order
    std::string default_source;
    std::string default_sink;
};

Result<ServerView> query_server() {
    auto conn = Connection::open();
    if (!conn) return err("cannot connect to the sound server");
    ServerView view;
    std::vector<DeviceRecord> sinks;
    conn->lock();
    struct Ctx {
        ServerView* view;
        std::vector<DeviceRecord>* sinks;
    } ctx{&view, &sinks};
    bool ok = conn->run(pa_context_get_server_info(
        conn->ctx(),
        [](pa_context*, const pa_server_info* info, void* p) {
            auto* c = static_cast<Ctx*>(p);
            if (info == nullptr) return;
            if (info->default_source_name) c->view->default_source = info->default_source_name;
            if (info->default_sink_name) c->view->default_sink = info->default_sink_name;
        },
        &ctx));
    ok = ok && conn->run(pa_context_get_source_info_list(
                   conn->ctx(),
                   [](pa_context*, const pa_source_info* info, int eol, void* p) {
                       if (eol != 0 || info == nullptr) return;
                       // A sink's monitor is a loopback of what is played, not a microphone.
                       if (info->monitor_of_sink != PA_INVALID_INDEX) return;
                       DeviceRecord r;
                       r.direction = Direction::Capture;
                       r.server_name = info->name ? info->name : "";
                       if (info->description) r.description = info->description;
                       r.spec = info->sample_spec;
                       r.map = info->channel_map;
                       static_cast<Ctx*>(p)->view->devices.push_back(std::move(r));
                   },
                   &ctx));
    ok = ok && conn->run(pa_context_get_sink_info_list(
                   conn->ctx(),
                   [](pa_context*, const pa_sink_info* info, int eol, void* p) {
                       if (eol != 0 || info == nullptr) return;
                       DeviceRecord r;
                       r.direction = Direction::Render;
                       r.server_name = info->name ? info->name : "";
                       if (info->description) r.description = info->description;
                       r.spec = info->sample_spec;
                       r.map = info->channel_map;
                       static_cast<Ctx*>(p)->sinks->push_back(std::move(r));
                   },
                   &ctx));
    conn->unlock();
    if (!ok) return err("the sound server did not answer");
    for (auto& s : sinks) view.devices.push_back(std::move(s));
    return view;
}

// A record stream on a connection of its own. It delivers the source's
// channels in the source's own count and order: the stream carries the
// source's channel map and asks the server neither to remap nor to remix.
class PulseStream : public InputStream {
public:
    PulseStream(DataCallback data, ErrorCallback error, SampleFormat format)
        : data_(std::move(data)), error_(std::move(error)), format_(format), bytes_per_sample_(sample_bytes(format)) {}

    Status open(const std::string& source, const pa_channel_map& source_map, std::uint32_t rate,
                std::uint16_t channels) {
        conn_ = Connection::open();
        if (!conn_) return err("cannot connect to the sound server");
        pa_sample_spec spec{request_for(format_), rate, static_cast<std::uint8_t>(channels)};
        if (spec.format == PA_SAMPLE_INVALID || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return err("unsupported stream format");
        }
        // A map that does not fit the count asked for gives way to plain
        // auxiliary positions: without remapping, the stream's channel i is
        // the source's channel i either way.
        pa_channel_map map = source_map;
        if (!pa_channel_map_compatible(&map, &spec) &&
            pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_AUX) == nullptr) {
            return err("no channel map for the stream");
        }
        frame_bytes_ = pa_frame_size(&spec);
        rate_ = rate;
        part_frames_ = std::max<std::size_t>(1, pa_usec_to_bytes(kFragment, &spec) / frame_bytes_);
        max_waiting_bytes_ = pa_usec_to_bytes(kMaxWaiting, &spec);
        allowance_ = static_cast<double>(kBurstParts * part_frames_);
        allowance_at_ = pa_rtclock_now();
        conn_->lock();
        conn_->on_failure = [this] { fail("connection lost"); };
        stream_ = pa_stream_new(conn_->ctx(), "kelo microphone", &spec, &map);
        if (stream_ == nullptr) {
            conn_->unlock();
            return err("cannot create the stream");
        }
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE | PA_STREAM_NO_REMAP_CHANNELS |
                                                          PA_STREAM_NO_REMIX_CHANNELS);
        bool ok = pa_stream_connect_record(stream_, source.c_str(), &attr, flags) >= 0;
        ok = ok && conn_->wait([this] {
            auto s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        ok = ok && pa_stream_get_state(stream_) == PA_STREAM_READY;
        if (ok) ready_ = true;
        conn_->unlock();
        if (!ok) return err("cannot connect the stream");
        return {};
    }

    ~PulseStream() override {
        if (conn_) {
            conn_->lock();
            closing_ = true;
            conn_->on_failure = nullptr;
            if (pace_timer_ != nullptr) {
                conn_->api()->time_free(pace_timer_);
                pace_timer_ = nullptr;
            }
            if (stream_ != nullptr) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            conn_->unlock();
            conn_.reset();  // ends the stream thread
        }
    }

    Status play() override {
        conn_->lock();
        struct Done {
            bool success = false;
        } done;
        bool ok = conn_->run(pa_stream_cork(
            stream_, 0, [](pa_stream*, int success, void* p) { static_cast<Done*>(p)->success = success != 0; }, &done));
        conn_->unlock();
        if (!ok || !done.success) return err("cannot start the stream");
        return {};
    }

private:
    void fail(const char* what) {
        if (closing_ || failed_) return;
        failed_ = true;
        error_(what);
    }
    static void on_state(pa_stream* s, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        if (me->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) me->fail("stream ended");
        me->conn_->signal();
    }
    static void on_overflow(pa_stream*, void* self) { static_cast<PulseStream*>(self)->fail("overflow"); }
    // Everything readable joins the audio waiting for its turn.
    static void on_read(pa_stream* s, std::size_t, void* self) {
        auto* me = static_cast<PulseStream*>(self);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0) {
                me->fail("read failed");
                return;
            }
            if (n == 0) break;
            if (data != nullptr) {
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                me->waiting_.insert(me->waiting_.end(), bytes, bytes + n);
            }
            pa_stream_drop(s);
        }
        if (me->waiting_.size() - me->waiting_head_ > me->max_waiting_bytes_) {
            me->waiting_.clear();
            me->waiting_head_ = 0;
            me->fail("overflow");
            return;
        }
        me->pace();
    }
    static void on_pace_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<PulseStream*>(self)->pace();
    }

    // Hands the waiting audio to the data callback in parts of whole frames,
    // as far as the allowance goes; then sets the timer for the next part.
    void pace() {
        if (closing_) return;
        const pa_usec_t now = pa_rtclock_now();
        const double cap = static_cast<double>(kBurstParts * part_frames_);
        const double per_usec = static_cast<double>(rate_) * kCatchUp / static_cast<double>(PA_USEC_PER_SEC);
        if (now > allowance_at_) {
            allowance_ = std::min(cap, allowance_ + static_cast<double>(now - allowance_at_) * per_usec);
        }
        allowance_at_ = now;
        for (;;) {
            const std::size_t frames = (waiting_.size() - waiting_head_) / frame_bytes_;
            if (frames == 0) break;
            const std::size_t part = std::min(frames, part_frames_);
            if (allowance_ < static_cast<double>(part)) {
                const double wait = (static_cast<double>(part) - allowance_) / per_usec;
                arm_pace_timer(now + static_cast<pa_usec_t>(std::ceil(wait)) + 1);
                break;
            }
            allowance_ -= static_cast<double>(part);
            const std::size_t bytes = part * frame_bytes_;
            hand_over(waiting_.data() + waiting_head_, bytes);
            waiting_head_ += bytes;
        }
        // Keep the unsent audio at the front once the sent part outweighs it.
        if (waiting_head_ > 0 && waiting_head_ >= waiting_.size() - waiting_head_) {
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(waiting_head_));
            waiting_head_ = 0;
        }
    }
    void arm_pace_timer(pa_usec_t at) {
        if (pace_timer_ == nullptr) {
            pace_timer_ = pa_context_rttime_new(conn_->ctx(), at, &PulseStream::on_pace_timer, this);
            if (pace_timer_ == nullptr) fail("cannot pace the stream");
        } else {
            pa_context_rttime_restart(conn_->ctx(), pace_timer_, at);
        }
    }
    // Whole frames go to the data callback in an aligned buffer.
    void hand_over(const std::uint8_t* bytes, std::size_t n) {
        const std::size_t count = n / bytes_per_sample_;
        scratch_.resize((n + 7) / 8);
        auto* out = reinterpret_cast<std::uint8_t*>(scratch_.data());
        std::memcpy(out, bytes, n);
        if (format_ == SampleFormat::I24) sign_extend_24in32(reinterpret_cast<std::int32_t*>(out), count);
        data_(out, count);
    }

    DataCallback data_;
    ErrorCallback error_;
    SampleFormat format_;
    std::size_t bytes_per_sample_;
    std::vector<std::uint64_t> scratch_;
    // Received audio not yet handed over, from waiting_head_ on.
    std::vector<std::uint8_t> waiting_;
    std::size_t waiting_head_ = 0;
    std::size_t frame_bytes_ = 1;
    std::size_t max_waiting_bytes_ = 0;
    std::uint32_t rate_ = 0;
    std::size_t part_frames_ = 1;
    // Frames that may go now, as of allowance_at_.
    double allowance_ = 0.0;
    pa_usec_t allowance_at_ = 0;
    pa_time_event* pace_timer_ = nullptr;
    std::unique_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool closing_ = false;
    bool failed_ = false;
};

class PulseHost : public AudioHost {
public:
    Result<std::vector<DevicePtr>> devices() override {
        auto view = query_server();
        if (!view) return std::move(view).take_error();
        std::vector<DevicePtr> out;
        for (auto& r : view->devices) out.push_back(std::make_shared<PulseDevice>(std::move(r)));
        return out;
    }
    std::optional<DevicePtr> default_input() override { return find_default(Direction::Capture); }
    std::optional<DevicePtr> default_output() override { return find_default(Direction::Render); }

    Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, std::uint32_t sample_rate,
                                                            std::uint16_t channels, SampleFormat format,
                                                            DataCallback data, ErrorCallback error) override {
        const auto* pulse = dynamic_cast<const PulseDevice*>(&device);
        if (pulse == nullptr || device.direction() != Direction::Capture) return err("not an input device of this host");
        auto stream = std::make_unique<PulseStream>(std::move(data), std::move(error), format);
        auto st = stream->open(pulse->server_name(), pulse->channel_map(), sample_rate, channels);
        if (!st) return std::move(st).take_error();
        return std::unique_ptr<InputStream>(std::move(stream));
    }

private:
    std::optional<DevicePtr> find_default(Direction direction) {
        auto view = query_server();
        if (!view) return std::nullopt;
        const std::string& wanted = direction == Direction::Capture ? view->default_source : view->default_sink;
        for (auto& r : view->devices) {
            if (r.direction == direction && r.server_name == wanted) return std::make_shared<PulseDevice>(std::move(r));
        }
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace kelo::mic
