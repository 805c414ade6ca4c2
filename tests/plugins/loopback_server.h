// An HTTP server on 127.0.0.1 at a free port, run by the test on a thread;
// with a certificate and key, an HTTPS one.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace kelo::testing {

class LoopbackServer {
    std::unique_ptr<httplib::Server> owned_;  // before `server`, which refers to it

public:
    httplib::Server& server;

    LoopbackServer() : owned_(std::make_unique<httplib::Server>()), server(*owned_) {}
    LoopbackServer(const std::string& cert_file, const std::string& key_file)
        : owned_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
          server(*owned_),
          scheme_("https") {}

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        server.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return scheme_ + "://" + host + ":" + std::to_string(port_) + path;
    }

private:
    std::string scheme_ = "http";
    int port_ = 0;
    std::thread thread_;
};

// A self-signed certificate for the names "kelo.test" and "localhost" and
// the address 127.0.0.1, made in `dir` (cert.pem, key.pem); false when the
// openssl tool fails.
inline bool make_test_certificate(const std::string& dir) {
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                            "/CN=kelo.test -addext subjectAltName=DNS:kelo.test,DNS:localhost,IP:127.0.0.1 -keyout " +
                            dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace kelo::testing
