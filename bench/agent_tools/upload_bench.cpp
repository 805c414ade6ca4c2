// A large upload through live_upload_material (end to end through the
// dispatcher, progress events included) beside `curl -F` with the same file,
// both to one loopback sink that reads and drops the body.
//   ./build/bench_upload [MiB=1024] [rounds=3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "headless_app.h"

// Times uploads of one generated file sent alternately by the app's own command and by a spawned
// curl process, then prints each round and the two medians. A background thread in this process
// plays the HTTP server for both clients, so its cost falls on both sides alike. Main builds the
// headless app first, writes the file into its scratch home, then starts the server; destruction
// runs in reverse, so the server thread is joined before the home is deleted.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Accepts one connection at a time: reads the head, answers 100 Continue
// when asked, drops Content-Length bytes and answers a material record.
class Sink {
public:
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so bind picks a free one; getsockname then writes the chosen port back
        // into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since serve() uses fd_. Clients may connect before the first accept4,
        // because listen already queues them.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept4 fail, which ends serve() and lets the join return.
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/materials"; }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            handle(c);
            ::close(c);
        }
    }
    // Serves one request; an early return sends no reply, and serve() closes the connection either
    // way.
    static void handle(int c) {
        std::vector<char> buf(1 << 20);
        std::string head;
        std::size_t body_have = 0;
        for (;;) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) return;
            head.append(buf.data(), static_cast<std::size_t>(n));
            // The search covers all bytes so far, so a blank line split across two reads is still
            // found.
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            // Body bytes that arrived with the head count too: 300 bytes read with the blank line
            // at 200 leave 300 - 200 - 4 = 96.
            body_have = head.size() - end - 4;
            head.resize(end);
            break;
        }
        // Header names are case-insensitive, so matching uses a lowered copy.
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto cl = lower.find("content-length: ");
        // 16 is the length of "content-length: ". Without that header need is 0 and the reply goes
        // out at once.
        const std::size_t need = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 16, nullptr, 10);
        // A client that sends this header may hold its body back until the interim reply comes,
        // which would add waiting to the measured time.
        if (lower.find("expect: 100-continue") != std::string::npos)
            (void)::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
        while (body_have < need) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) return;
            body_have += static_cast<std::size_t>(n);
        }
        const std::string body = R"({"material_id":"m","sha256":"s","bytes":)" + std::to_string(need) + R"(,"mime":"m"})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Wall time in seconds, process start and exit included, or -1 when curl can't start or exits
// non-zero.
double run_curl(const std::string& file, const std::string& url) {
    std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer bench-grant",
                                     "-F", "name=bench.bin", "-F", "file=@" + file + ";type=application/octet-stream",
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds_since(start) : -1;
}

// Needs at least one value; an even count gives the upper middle one, so four values yield the
// third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    kelo::bench::HeadlessApp app;
    const std::string file = app.home + "/upload.bin";
    {
        // One block is 1 MiB, so writing it mib times gives the requested size. The enclosing
        // scope closes the stream, flushing the file before any upload reads it.
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    Sink sink;
    std::vector<double> ours, curl;
    for (int r = 0; r < rounds; ++r) {
        app.backend->clear_events();
        const auto start = Clock::now();
        auto out = app.call("live_upload_material", kelo::Value{{"path", file}, {"url", sink.url()},
                                                                {"grant", "bench-grant"}, {"name", "bench.bin"},
                                                                {"sessionId", "bench"}});
        // Taken before run_until_idle, so draining leftover work is not timed but its events are
        // still counted.
        const double t = seconds_since(start);
        app.backend->run_until_idle();
        const auto events = app.backend->events().size();
        if (!out->ok) {
            std::fprintf(stderr, "upload failed: %s\n", out->value.dump().c_str());
            return 1;
        }
        ours.push_back(t);
        curl.push_back(run_curl(file, sink.url()));
        std::printf("round %d: live_upload_material %.3f s (%zu progress events), curl -F %.3f s\n", r + 1, t, events,
                    curl.back());
    }
    const double a = median(ours), b = median(curl);
    // A ratio below 1 means the app was faster; 1024 MiB in 0.5 s prints as 2048 MiB/s.
    std::printf("%zu MiB, median of %d: live_upload_material %.3f s (%.0f MiB/s), curl -F %.3f s (%.0f MiB/s), ratio %.2f\n",
                mib, rounds, a, mib / a, b, mib / b, a / b);
    return 0;
}
