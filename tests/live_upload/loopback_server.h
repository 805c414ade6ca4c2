// A small HTTP server on 127.0.0.1 for upload tests: reads each request whole
// (headers and a Content-Length body), keeps it, and answers with the bytes
// the test gives, or holds the connection open to play a stalled server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelo::testing {

struct HttpRequest {
    std::string head;  // request line and headers
    std::string body;
    // Gives the value of the first header of that name, or an empty string if there is none. The
    // leading line break in the key keeps a name from matching inside another header or the
    // request line. Lowering keeps byte offsets, so the value can be cut from the original text
    // with its case intact. For the last header no line break follows, and substr clamps the
    // oversized length to the end.
    std::string header(const std::string& name) const {
        std::string lower_head;
        for (char c : head) lower_head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        std::string key = "\r\n";
        for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        key += ": ";
        const auto at = lower_head.find(key);
        if (at == std::string::npos) return {};
        const auto from = at + key.size();
        return head.substr(from, head.find("\r\n", from) - from);
    }
};

// One thread serves the connections in turn, so a connection held open in a stalling mode keeps
// later ones waiting in the backlog until the server is destroyed.
class LoopbackServer {
public:
    // EndlessBody: the response's head, then a body that never ends.
    enum class Mode { Answer, StallAfterStatus, NeverAnswer, EndlessBody };

    explicit LoopbackServer(std::string response, Mode mode = Mode::Answer)
        : response_(std::move(response)), mode_(mode) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one, and getsockname reads it back below.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket listens and all members, even those declared after
        // thread_, are constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // The flag must come before the join, since the thread loops until it is set. The socket
        // is closed after the join so that the thread never polls a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    std::string url(const std::string& path = "/upload") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    std::vector<HttpRequest> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    // Each line in extra_headers must end with its own line break, because the blank line that
    // ends the head follows directly.
    static std::string reply(int status, const std::string& body, const std::string& extra_headers = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

private:
    // Polls in steps of 50 ms so that a stop is noticed soon. False means the server is stopping;
    // a hang-up also counts as readable and shows up in the read.
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    void serve() {
        while (wait_readable(listen_fd_)) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    void handle(int c) {
        std::string data;
        char buf[1 << 16];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        while (wait_readable(c)) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos) {
                // Searches all the data so far, since the blank line may be split between two
                // reads.
                head_end = data.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                HttpRequest probe{data.substr(0, head_end), {}};
                const std::string cl = probe.header("Content-Length");
                // A head of 100 bytes with a length of 10 needs 114 bytes; without the header the
                // body counts as empty.
                need = head_end + 4 + (cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10));
            }
            if (data.size() >= need) break;
        }
        // A stop may arrive before the head is complete, and head_end is then no valid position to
        // cut at.
        if (stop_) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Stored before the answer goes out, so a client that has its reply finds the request
            // in requests().
            requests_.push_back({data.substr(0, head_end), data.substr(head_end + 4)});
        }
        if (mode_ == Mode::NeverAnswer) {
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        const std::string out = mode_ == Mode::StallAfterStatus ? response_.substr(0, response_.find("\r\n\r\n") + 4)
                                                                : response_;
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (mode_ == Mode::EndlessBody) {
            const std::string piece(1 << 16, 'x');
            while (!stop_ && ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
            }
        }
        if (mode_ == Mode::StallAfterStatus)
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string response_;
    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<HttpRequest> requests_;
};

}  // namespace kelo::testing
