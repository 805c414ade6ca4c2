// The fetch bridge through the real command door on the headless host,
// against a loopback HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/plugins/cookie_store.h"
#include "host/plugins/http_transfer.h"
#include "host/plugins/plugins.h"
#include "support/base64.h"
#include "tests/core/inherited.h"
#include "tests/core/temp_dir.h"
#include "tests/core/test_app.h"
#include "tests/core/wait.h"
#include "tests/plugins/loopback_server.h"
#include "tests/plugins/plugin_test_util.h"

// Lookups of one host name that no resolver knows, counted and answered as
// the loopback address; every other name is looked up as the system does.
// The process's own definition stands in for the C library's, for libcurl's
// resolver thread too.
namespace {
constexpr const char* kCountedHost = "counted-lookup.kelo-test";
std::atomic<int> g_counted_lookups{0};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto system_lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node != nullptr && std::strcmp(node, kCountedHost) == 0) {
        ++g_counted_lookups;
        node = "127.0.0.1";
    }
    return system_lookup(node, service, hints, res);
}

namespace kelo {
namespace {

using testing::LoopbackServer;
using testing::TestApp;
namespace http = host::plugins::http;

// Restores the default transfer limits when a test shortened them.
struct LimitsGuard {
    http::Limits saved = http::limits();
    ~LimitsGuard() { http::set_limits(saved); }
};

// A server on 127.0.0.1 that takes connections and never answers them: it
// counts the connections it holds, each until the client closes it.
class SilentServer {
public:
    SilentServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 1024) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
            ADD_FAILURE() << "cannot listen on the loopback host";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentServer() {
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        for (int fd : {listen_, wake_[0], wake_[1]}) ::close(fd);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Connections taken, and those of them the client has not closed.
    std::size_t accepted() const {
        std::lock_guard<std::mutex> lock(mu_);
        return accepted_;
    }
    std::size_t open() const {
        std::lock_guard<std::mutex> lock(mu_);
        return open_;
    }

private:
    void serve() {
        std::vector<int> clients;
        for (;;) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (int c : clients) fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents) break;
            std::vector<int> closed;
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                char buf[4096];
                if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) closed.push_back(fds[i].fd);
            }
            for (int c : closed) {
                ::close(c);
                clients.erase(std::find(clients.begin(), clients.end(), c));
                std::lock_guard<std::mutex> lock(mu_);
                --open_;
            }
            if (fds[1].revents & POLLIN) {
                const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                clients.push_back(c);
                std::lock_guard<std::mutex> lock(mu_);
                ++accepted_;
                ++open_;
            }
        }
        for (int c : clients) ::close(c);
    }

    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mu_;
    std::size_t accepted_ = 0, open_ = 0;
    std::thread thread_;
};

// Holds the next transfer's start, on the thread that starts it, until the
// test lets it go on: armed, the start hook waits there.
class StartGate {
public:
    void arm() {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = true;
        entered_ = released_ = false;
    }
    void enter() {
        std::unique_lock<std::mutex> lock(mu_);
        if (!armed_) return;
        armed_ = false;
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, entered_ = false, released_ = false;
};

// 64 KiB that no shift by a byte leaves unchanged.
std::string big_body() {
    std::string s(64 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// "/set?c=..." answers one Set-Cookie per `c`; "/cookies" answers the
// request's Cookie header (also in "X-Cookie").
void add_cookie_routes(httplib::Server& server) {
    server.Get("/set", [](const httplib::Request& req, httplib::Response& res) {
        for (std::size_t i = 0; i < req.get_param_value_count("c"); ++i)
            res.headers.emplace("Set-Cookie", req.get_param_value("c", i));
    });
    server.Get(R"(/cookies.*)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Cookie", req.get_header_value("Cookie"));
        res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
}

std::string query_escape(const std::string& s) { return httplib::detail::encode_query_param(s); }

struct Fetched {
    bool ok = false;
    std::string error;
    Value head;
    std::string body;
    std::size_t largest_part = 0;  // body bytes of the largest part read
};

class FetchBridge : public ::testing::Test {
protected:
    void SetUp() override {
        server.server.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Reply", "yes");
            res.set_content("hello " + req.get_param_value("who"), "text/plain");
        });
        server.server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.get_header_value("X-Mark") + ":" + req.body, "text/plain");
        });
        server.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nothing here", "text/plain");
        });
        server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/hello?who=redirected", 302);
        });
        server.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(big_body(), "application/octet-stream");
        });
        server.server.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                const std::string block(16 * 1024, 'e');
                if (!sink.write(block.data(), block.size())) {
                    endless_stopped = true;
                    return false;
                }
                return true;
            }, [this](bool) { endless_stopped = true; });
        });
        server.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(3u << 20, 'h'), "application/octet-stream");
        });
        add_cookie_routes(server.server);
        server.server.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.set_content("late", "text/plain");
        });
        server.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("first", 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                sink.done();
                return true;
            });
        });
        server.start();
    }

    std::shared_ptr<host::CallOutcome> call(const std::string& name, Value args) {
        return app.call("plugin:cors-fetch|" + name, std::move(args));
    }

    Fetched fetch(Value client_config) {
        Fetched out;
        auto rid = call("fetch", Value{{"clientConfig", std::move(client_config)}});
        if (!rid->ok) {
            out.error = rid->value.get<std::string>();
            return out;
        }
        auto head = call("fetch_send", Value{{"rid", rid->value}});
        if (!head->ok) {
            out.error = head->value.get<std::string>();
            return out;
        }
        out.head = head->value;
        for (;;) {
            auto part = call("fetch_read_body", Value{{"rid", out.head["rid"]}});
            if (!part->ok) {
                out.error = part->value.get<std::string>();
                return out;
            }
            auto bytes = support::base64_decode(part->value["data"].get<std::string>());
            if (!bytes.ok()) {
                out.error = "a part that does not decode on its own: " + bytes.error();
                return out;
            }
            out.largest_part = std::max(out.largest_part, bytes->size());
            out.body += *bytes;
            if (part->value["done"].get<bool>()) break;
        }
        out.ok = true;
        return out;
    }

public:
    Fetched fetch_for_cookies(const std::string& url, const char* credentials) {
        return fetch(Value{{"url", url}, {"credentials", credentials}});
    }

protected:
    std::string header(const Value& head, const std::string& name) {
        for (const auto& h : head["headers"])
            if (h[0].get<std::string>() == name) return h[1].get<std::string>();
        return {};
    }

    LoopbackServer server;
    TestApp app;
    std::atomic<bool> endless_stopped{false};
};

TEST_F(FetchBridge, AnswersStatusHeadersAndBody) {
    struct Case {
        const char* what;
        Value config;
        long status;
        const char* status_text;
        std::string body;
        const char* final_path;
        bool redirected = false;
    };
    const Case cases[] = {
        {"GET with a query", Value{{"method", "GET"}, {"url", server.url("/hello?who=kelo")}}, 200, "OK", "hello kelo",
         "/hello?who=kelo"},
        {"POST with a body and a header",
         Value{{"method", "POST"},
               {"url", server.url("/echo")},
               {"headers", Value::array({Value::array({"X-Mark", "m1"})})},
               {"data", Value::array({'a', 'b', 0, 'c'})}},
         201, "Created", std::string("m1:ab\0c", 7), "/echo"},
        {"404 keeps its body", Value{{"url", server.url("/missing")}}, 404, "Not Found", "nothing here", "/missing"},
        {"redirect followed", Value{{"url", server.url("/moved")}, {"redirect", "follow"}}, 200, "OK",
         "hello redirected", "/hello?who=redirected", true},
        {"redirect answered as it is", Value{{"url", server.url("/moved")}, {"redirect", "manual"}}, 302, "Found", "",
         "/moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = fetch(c.config);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.head["status"], c.status);
        EXPECT_EQ(got.head["statusText"], c.status_text);
        EXPECT_EQ(got.head["url"], server.url(c.final_path));
        EXPECT_EQ(got.head["redirected"], c.redirected);
        EXPECT_EQ(got.body, c.body);
    }
    auto hello = fetch(Value{{"url", server.url("/hello?who=x")}});
    EXPECT_EQ(header(hello.head, "X-Reply"), "yes");
    auto manual = fetch(Value{{"url", server.url("/moved")}, {"redirect", "manual"}});
    EXPECT_EQ(header(manual.head, "Location"), "/hello?who=redirected");
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
}

TEST_F(FetchBridge, RefusesWhatItCannotSendSafely) {
    struct Case {
        const char* what;
        Value config;
        const char* error_part;
    };
    const Case cases[] = {
        {"redirect refused", Value{{"url", server.url("/moved")}, {"redirect", "error"}}, "does not follow redirects"},
        {"not http", Value{{"url", "file:///etc/passwd"}}, "unsupported URL"},
        {"header with a line break",
         Value{{"url", server.url("/hello")}, {"headers", Value::array({Value::array({"X-A", "1\r\nX-B: 2"})})}},
         "invalid value for the request header X-A"},
        {"header name with a space",
         Value{{"url", server.url("/hello")}, {"headers", Value::array({Value::array({"X A", "1"})})}},
         "invalid request header name"},
        {"body that is not bytes", Value{{"method", "POST"}, {"url", server.url("/echo")}, {"data", Value::array({300})}},
         "not a list of bytes"},
        {"no URL", Value{{"method", "GET"}}, "missing field `url`"},
        {"unknown credentials mode", Value{{"url", server.url("/hello")}, {"credentials", "always"}},
         "invalid credentials mode: always"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = fetch(c.config);
        EXPECT_FALSE(got.ok);
        EXPECT_NE(got.error.find(c.error_part), std::string::npos) << got.error;
    }
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);

    // A URL that cannot be sent is refused when the request is described.
    for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1:70/1", "ftp://127.0.0.1/x", "http:///no-host",
                            "data:text/plain,x"}) {
        SCOPED_TRACE(url);
        auto rid = call("fetch", Value{{"clientConfig", Value{{"url", url}}}});
        EXPECT_FALSE(rid->ok);
        EXPECT_EQ(rid->value.dump().rfind("\"unsupported URL: ", 0), 0u) << rid->value;
        EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
    }
}

TEST_F(FetchBridge, CancelMidBodyStopsTheTransfer) {
    auto rid = call("fetch", Value{{"clientConfig", Value{{"url", server.url("/endless")}}}});
    ASSERT_TRUE(rid->ok);
    auto head = call("fetch_send", Value{{"rid", rid->value}});
    ASSERT_TRUE(head->ok) << head->value;
    auto part = call("fetch_read_body", Value{{"rid", rid->value}});
    ASSERT_TRUE(part->ok);
    EXPECT_FALSE(part->value["done"].get<bool>());
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 1u);

    auto cancelled = call("fetch_cancel_body", Value{{"rid", rid->value}});
    EXPECT_TRUE(cancelled->ok);
    // The page cancels requests that may have ended meanwhile: an id no
    // longer known is no failure.
    for (const char* cancel : {"fetch_cancel", "fetch_cancel_body"}) {
        auto again = call(cancel, Value{{"rid", rid->value}});
        EXPECT_TRUE(again->ok) << cancel;
        EXPECT_TRUE(again->value.is_null()) << cancel;
    }
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
    // The server sees the connection go: its writes fail.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!endless_stopped && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(endless_stopped);
    auto after = call("fetch_read_body", Value{{"rid", rid->value}});
    EXPECT_FALSE(after->ok);
    EXPECT_EQ(after->value, fmt::format("no request with the resource id {}", rid->value.get<std::uint64_t>()));
}

// A request whose body the page reads as it comes goes with its document:
// one that is gone (a reload) has its transfer cancelled and leaves the
// table; one in the back/forward cache keeps it, and reads on once back.
TEST_F(FetchBridge, ARequestEndsWithItsDocumentAndWaitsWhileTheCacheHoldsIt) {
    auto main = app.backend->headless_window(app.core, "main");
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "into the cache and back" : "left for good");
        endless_stopped = false;
        const std::string document = main->document();
        auto rid = call("fetch", Value{{"clientConfig", Value{{"url", server.url("/endless")}}}});
        ASSERT_TRUE(rid->ok) << rid->value;
        ASSERT_TRUE(call("fetch_send", Value{{"rid", rid->value}})->ok);
        ASSERT_TRUE(call("fetch_read_body", Value{{"rid", rid->value}})->ok);
        ASSERT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 1u);

        main->load_new_document(cached);
        if (!cached) {
            EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
            EXPECT_TRUE(testing::wait_until([&] { return endless_stopped.load(); }, std::chrono::seconds(30)))
                << "the server still sends to a document that is gone";
            auto after = call("fetch_read_body", Value{{"rid", rid->value}});
            EXPECT_EQ(after->value, fmt::format("no request with the resource id {}", rid->value.get<std::uint64_t>()));
            continue;
        }
        EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 1u);
        ASSERT_TRUE(main->restore_document(document));
        auto part = call("fetch_read_body", Value{{"rid", rid->value}});
        ASSERT_TRUE(part->ok) << part->value;
        EXPECT_FALSE(part->value["done"].get<bool>());
        EXPECT_TRUE(call("fetch_cancel", Value{{"rid", rid->value}})->ok);
    }
}

TEST_F(FetchBridge, CancelBeforeTheHeadArrivesAnswersTheSend) {
    auto rid = call("fetch", Value{{"clientConfig", Value{{"url", server.url("/slow-head")}}}});
    auto head = app.backend->invoke(app.core, "main", "plugin:cors-fetch|fetch_send", Value{{"rid", rid->value}});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    call("fetch_cancel", Value{{"rid", rid->value}});
    app.backend->run_until([&] { return head->done; }, std::chrono::seconds(5));
    ASSERT_TRUE(head->done);
    EXPECT_FALSE(head->ok);
    EXPECT_EQ(head->value, "the request was cancelled");
}

// A request stopped before its transfer starts never starts one; stopped
// while it starts (held there by the start hook, after its thread began to
// connect), its transfer is cancelled at once. Either way the send answers
// and the server is left no connection, long before the head limit.
TEST_F(FetchBridge, ARequestStoppedBeforeOrAsItsTransferStartsLeavesNoConnection) {
    SilentServer silent;
    StartGate gate;
    http::ScopedStartHook hook([&gate] { gate.enter(); });
    auto main = app.backend->headless_window(app.core, "main");
    struct Case {
        const char* what;
        bool by_document;   // its document goes (a reload); else the page cancels it
        bool as_it_starts;  // else before the send
    };
    const Case cases[] = {
        {"cancelled before the send", false, false},
        {"its document gone before the send", true, false},
        {"cancelled as its transfer starts", false, true},
        {"its document gone as its transfer starts", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t accepted = silent.accepted();
        auto rid = call("fetch", Value{{"clientConfig", Value{{"url", silent.url("/never")}}}});
        ASSERT_TRUE(rid->ok) << rid->value;
        auto stop = [&] {
            if (c.by_document)
                main->load_new_document(false);
            else
                EXPECT_TRUE(call("fetch_cancel", Value{{"rid", rid->value}})->ok);
        };
        std::shared_ptr<host::CallOutcome> sent;
        if (c.as_it_starts) {
            gate.arm();
            sent = app.backend->invoke(app.core, "main", "plugin:cors-fetch|fetch_send", Value{{"rid", rid->value}});
            ASSERT_TRUE(gate.wait_entered()) << "the send started no transfer";
            stop();
            gate.release();
        } else {
            stop();
            sent = app.backend->invoke(app.core, "main", "plugin:cors-fetch|fetch_send", Value{{"rid", rid->value}});
        }
        app.backend->run_until([&] { return sent->done; }, std::chrono::seconds(30));
        EXPECT_TRUE(sent->done) << "the send was never answered";
        EXPECT_FALSE(sent->ok);
        EXPECT_EQ(sent->value, c.as_it_starts ? std::string("the request was cancelled")
                                              : fmt::format("no request with the resource id {}",
                                                            rid->value.get<std::uint64_t>()));
        EXPECT_TRUE(testing::wait_until([&] { return silent.open() == 0; }, std::chrono::seconds(20)))
            << "the server still holds " << silent.open() << " connection(s)";
        if (!c.as_it_starts) {
            EXPECT_EQ(silent.accepted(), accepted) << "a connection was made";
        }
        EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
    }
}

// The same stops left to the scheduler, many times over: each lands before,
// while or after the send's transfer starts, and none leaves a connection.
TEST_F(FetchBridge, ManyRequestsStoppedRightAfterTheSendLeaveNoConnection) {
    SilentServer silent;
    auto main = app.backend->headless_window(app.core, "main");
    constexpr int kRounds = 200;
    std::vector<std::shared_ptr<host::CallOutcome>> sends;
    for (int round = 0; round < kRounds; ++round) {
        auto rid = call("fetch", Value{{"clientConfig", Value{{"url", silent.url("/never")}}}});
        ASSERT_TRUE(rid->ok) << rid->value;
        sends.push_back(
            app.backend->invoke(app.core, "main", "plugin:cors-fetch|fetch_send", Value{{"rid", rid->value}}));
        if (round % 2)
            main->load_new_document(false);
        else
            app.backend->invoke(app.core, "main", "plugin:cors-fetch|fetch_cancel", Value{{"rid", rid->value}});
    }
    auto unanswered = [&] {
        return std::count_if(sends.begin(), sends.end(), [](const auto& s) { return !s->done; });
    };
    // Both waits together stay within the head limit (60 s), which would
    // end a connection left open on its own.
    app.backend->run_until([&] { return unanswered() == 0; }, std::chrono::seconds(30));
    EXPECT_EQ(unanswered(), 0) << "sends never answered, of " << kRounds;
    for (const auto& s : sends) {
        if (s->done) {
            EXPECT_FALSE(s->ok) << s->value;
        }
    }
    EXPECT_TRUE(testing::wait_until([&] { return silent.open() == 0; }, std::chrono::seconds(20)))
        << "the server still holds " << silent.open() << " of " << silent.accepted() << " connections";
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
}

// A transfer cancelled after it started but before its own thread got to
// run (held there by the run hook) sends nothing: it asks no name server for
// its host (the lookups of that host are counted, and answered with the
// loopback address) and connects nowhere (a listening socket that is never
// served holds every connection made to it until it is taken, so once the
// transfer's thread is through, none waits there). The same transfer left to
// run looks its host up and connects, which is what the checks would see.
TEST(HttpTransfer, ATransferCancelledBeforeItsThreadRunsSendsNothing) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = fmt::format("http://{}:{}/never", kCountedHost, ntohs(address.sin_port));
    const testing::TempDir scratch;
    StartGate gate;
    http::ScopedRunHook hook([&gate] { gate.enter(); });
    for (const bool cancelled : {true, false}) {
        SCOPED_TRACE(cancelled ? "cancelled before its thread runs" : "left to run");
        const int lookups = g_counted_lookups.load();
        // The transfer's state holds the cookie store until its thread has
        // ended, so the store's going tells that the thread is through.
        auto cookies = http::CookieStore::open(scratch / "cookies");
        const std::weak_ptr<http::CookieStore> held = cookies;
        http::RequestSpec spec;
        spec.url = url;
        spec.cookies = std::move(cookies);
        gate.arm();
        auto started = http::Transfer::start(std::move(spec));
        ASSERT_TRUE(started.ok()) << started.error();
        std::shared_ptr<http::Transfer> transfer = std::move(*started);
        ASSERT_TRUE(gate.wait_entered()) << "the transfer's thread never ran";
        if (cancelled) transfer->cancel();
        gate.release();
        if (cancelled) {
            auto head = transfer->wait_head();
            ASSERT_FALSE(head.ok());
            EXPECT_EQ(head.error(), "the request was cancelled");
        } else {
            pollfd waiting{listener, POLLIN, 0};
            EXPECT_EQ(::poll(&waiting, 1, 60000), 1) << "the transfer never connected";
            transfer->cancel();
        }
        transfer.reset();
        ASSERT_TRUE(testing::wait_until([&] { return held.expired(); }, std::chrono::seconds(60)))
            << "the transfer's thread never ended";
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_EQ(g_counted_lookups.load() - lookups, cancelled ? 0 : 1) << "lookups of the transfer's host";
        EXPECT_EQ(connection >= 0, !cancelled) << "whether the transfer connected";
        if (connection >= 0) ::close(connection);
    }
    ::close(listener);
}

// A process started while a transfer runs, by a spawner that closes nothing
// (as the web engine starts its processes), holds none of the transfer's
// descriptors: the transfer's end then closes its connection at once, while
// that process still runs.
TEST(HttpTransfer, AProcessStartedWhileATransferRunsHoldsNoneOfItsDescriptors) {
    const auto runners = testing::fds_without_cloexec();  // the test runner's own, if any
    SilentServer silent;
    http::RequestSpec spec;
    spec.url = silent.url("/update.AppImage");
    auto started = http::Transfer::start(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error();
    std::shared_ptr<http::Transfer> transfer = std::move(*started);
    ASSERT_TRUE(testing::wait_until([&] { return silent.open() == 1; }, std::chrono::seconds(30)))
        << "the transfer's connection never came";
    testing::InheritingChild child;
    EXPECT_EQ(child.inherited(runners), std::vector<std::string>{}) << "descriptors the started process holds";
    transfer->cancel();
    EXPECT_TRUE(testing::wait_until([&] { return silent.open() == 0; }, std::chrono::seconds(30)))
        << "the connection stayed open after its transfer ended";
}

// The program at work on the headless host (its stores and log, a folder
// watch, a cookie store, a transfer with its connection open) holds no
// descriptor that a process it starts would inherit.
TEST(ProgramDescriptors, EveryDescriptorTheProgramHoldsAtWorkIsCloseOnExec) {
    const auto runners = testing::fds_without_cloexec();  // the test runner's own, if any
    SilentServer silent;
    TestApp app;
    const std::string downloads = app.home + "/Downloads";
    std::filesystem::create_directories(downloads);
    auto window = app.backend->headless_window(app.core, "main");
    auto watch = app.call("plugin:fs|watch", Value{{"paths", Value::array({downloads})},
                                                   {"onEvent", fmt::format("__CHANNEL__:{}", window->open_channel())}});
    ASSERT_TRUE(watch->ok) << watch->value;
    http::RequestSpec spec;
    spec.url = silent.url("/update.AppImage");
    spec.cookies = http::CookieStore::open(app.home + "/cookies");
    auto started = http::Transfer::start(std::move(spec));
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(testing::wait_until([&] { return silent.open() == 1; }, std::chrono::seconds(30)))
        << "the transfer's connection never came";
    EXPECT_EQ(testing::open_without_cloexec(runners), std::vector<std::string>{})
        << "descriptors of the program that a started process would inherit";
    (*started)->cancel();
}

TEST_F(FetchBridge, StallingServerFailsWithinTheLimits) {
    LimitsGuard guard;
    auto l = http::limits();
    l.head = std::chrono::milliseconds(400);
    l.stall = std::chrono::milliseconds(400);
    http::set_limits(l);

    auto late = fetch(Value{{"url", server.url("/slow-head")}});
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "the server sent no response within 400 ms");

    auto stalled = fetch(Value{{"url", server.url("/slow-body")}});
    EXPECT_FALSE(stalled.ok);
    EXPECT_EQ(stalled.error, "the server sent no data for 400 ms");
    EXPECT_EQ(host::plugins::cors_fetch_open_requests(app.handle()), 0u);
}

TEST_F(FetchBridge, BodyStaysWithinTheMemoryBound) {
    LimitsGuard guard;
    auto l = http::limits();
    // The reader is slower than the server: the buffer never holds more than its bound.
    l.buffer_bytes = 20000;
    http::set_limits(l);
    auto got = fetch(Value{{"url", server.url("/big")}});
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_TRUE(got.body == big_body()) << got.body.size();
    // Each part is one block of the text waiting, never more than the bound.
    EXPECT_LE(got.largest_part, 20000u);

    // With the default bound every part holds at most 1 MiB of the body.
    http::set_limits(guard.saved);
    auto huge = fetch(Value{{"url", server.url("/huge")}});
    ASSERT_TRUE(huge.ok) << huge.error;
    EXPECT_EQ(huge.body.size(), 3u << 20);
    EXPECT_LE(huge.largest_part, 1u << 20);

    // A single delivery larger than the bound fails the read with a clear text.
    l.buffer_bytes = 1000;
    http::set_limits(l);
    auto refused = fetch(Value{{"url", server.url("/big")}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "the response body exceeds the memory bound of 1000 bytes");
}

TEST_F(FetchBridge, LogsNeitherCredentialsNorQueries) {
    log::ScopedCapture capture;
    log::set_min_level(log::Level::Trace);
    auto got = fetch(Value{{"url", server.url("/hello?who=secret-query")},
                           {"headers", Value::array({Value::array({"Authorization", "Bearer secret-token"}),
                                                     Value::array({"Cookie", "sid=secret-cookie"})})}});
    ASSERT_TRUE(got.ok) << got.error;
    auto failed = fetch(Value{{"url", "http://127.0.0.1:1/x?key=secret-key"}});
    EXPECT_FALSE(failed.ok);
    log::set_min_level(log::Level::Info);
    bool logged_request = false;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
        logged_request = logged_request || r.message.find("/hello") != std::string::npos;
    }
    EXPECT_TRUE(logged_request);
}

// The parts of a text between separators, sorted and joined again (the
// order of cookies carries no meaning).
std::string sorted(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + sep.size();
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

// What a request to "/cookies" sent, under the given credentials mode.
std::string sent_cookies(FetchBridge& t, const std::string& url, const char* credentials = "include") {
    auto got = t.fetch_for_cookies(url, credentials);
    return got.ok ? sorted(got.body, "; ") : "failed: " + got.error;
}

std::string set_url(const LoopbackServer& server, std::initializer_list<std::string> cookies,
                    const std::string& host = "127.0.0.1") {
    std::string url = server.url("/set", host);
    char sep = '?';
    for (const auto& c : cookies) {
        url += sep + std::string("c=") + query_escape(c);
        sep = '&';
    }
    return url;
}

TEST_F(FetchBridge, CookiesAreKeptAndSentByTheUsualRules) {
    log::ScopedCapture capture;
    log::set_min_level(log::Level::Trace);
    ASSERT_TRUE(fetch_for_cookies(set_url(server, {"sid=s3cr3t-sid; Max-Age=3600; Path=/; HttpOnly", "tab=session-v",
                                                   "deep=d1; Path=/cookies/deep; Max-Age=3600"}),
                                  "same-origin")
                    .ok);
    struct Case {
        const char* what;
        std::string url;
        const char* credentials;
        std::string cookies;
    };
    const std::vector<Case> sent = {
        {"the next request", server.url("/cookies"), "include", "sid=s3cr3t-sid; tab=session-v"},
        {"a path beneath the cookie's", server.url("/cookies/deep/x"), "same-origin",
         "deep=d1; sid=s3cr3t-sid; tab=session-v"},
        {"another host", server.url("/cookies", "localhost"), "include", ""},
        {"credentials omitted", server.url("/cookies"), "omit", ""},
    };
    for (const auto& c : sent) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sent_cookies(*this, c.url, c.credentials), c.cookies);
    }

    // A request without credentials keeps nothing; expired cookies go.
    ASSERT_TRUE(fetch_for_cookies(set_url(server, {"omitted=o; Max-Age=3600"}), "omit").ok);
    ASSERT_TRUE(fetch_for_cookies(set_url(server, {"tab=; Max-Age=0", "deep=; Path=/cookies/deep; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
                                                   "kept=k; Expires=Fri, 01 Jan 2100 00:00:00 GMT"}),
                                  "include")
                    .ok);
    EXPECT_EQ(sent_cookies(*this, server.url("/cookies/deep/x")), "kept=k; sid=s3cr3t-sid");

    // On disk: the cookies with an expiry, for the user alone.
    const std::string path = host::plugins::cors_fetch_cookie_path(app.handle());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string stored = testing::read_text(path);
    EXPECT_NE(stored.find("\tsid\ts3cr3t-sid\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\tkept\tk\n"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("session-v"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("omitted"), std::string::npos) << stored;

    log::set_min_level(log::Level::Info);
    for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
}

TEST_F(FetchBridge, SecureCookiesGoOverHttpsOnly) {
    const std::string dir = app.home + "/tls";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(testing::make_test_certificate(dir));
    LoopbackServer tls(dir + "/cert.pem", dir + "/key.pem");
    add_cookie_routes(tls.server);
    tls.start();
    // One name that is no loopback name, for both servers: the plain one is
    // then no secure place, as the loopback names would be.
    http::set_test_network({dir + "/cert.pem",
                            {fmt::format("kelo.test:{}:127.0.0.1", tls.port()),
                             fmt::format("kelo.test:{}:127.0.0.1", server.port())}});
    struct NetworkGuard {
        ~NetworkGuard() { http::set_test_network({}); }
    } network_guard;

    ASSERT_TRUE(fetch_for_cookies(set_url(tls, {"sec=s1; Secure; Max-Age=600", "plain=p1; Max-Age=600"}, "kelo.test"),
                                  "include")
                    .ok);
    EXPECT_EQ(sent_cookies(*this, tls.url("/cookies", "kelo.test")), "plain=p1; sec=s1");
    EXPECT_EQ(sent_cookies(*this, server.url("/cookies", "kelo.test")), "plain=p1");
    // Set over plain HTTP, a Secure cookie is not kept.
    ASSERT_TRUE(fetch_for_cookies(set_url(server, {"sec2=s2; Secure; Max-Age=600"}, "kelo.test"), "include").ok);
    EXPECT_EQ(sent_cookies(*this, tls.url("/cookies", "kelo.test")), "plain=p1; sec=s1");
}

TEST_F(FetchBridge, ACookieStoreCutShortIsReadAsFarAsItIsWhole) {
    const std::string path = app.home + "/store/cookies";
    std::filesystem::create_directories(app.home + "/store");
    const std::string whole = "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\twhole\tw1\n";
    const std::string expired = "127.0.0.1\tFALSE\t/\tFALSE\t1000\told\to1\n";
    const std::string http_only = "#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t4102444800\thidden\th1\n";
    const std::string cut = "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tcut\tc1";
    {
        std::ofstream out(path, std::ios::binary);
        out << "# Netscape HTTP Cookie File\n" << whole << "not a cookie line\n" << expired << http_only << cut;
    }
    auto store = http::CookieStore::open(path);
    http::RequestSpec spec;
    spec.url = server.url("/cookies");
    spec.cookies = store;
    auto got = http::fetch_whole(spec, 1000);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->body, "hidden=h1; whole=w1");

    // Saved again: only what is whole and alive, 0600.
    ASSERT_TRUE(store->save().ok());
    EXPECT_EQ(sorted(testing::read_text(path), "\n"), sorted("# Netscape HTTP Cookie File\n" + http_only + whole, "\n"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kelo
