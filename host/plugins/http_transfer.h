// One HTTP transfer on libcurl, run on a thread of its own: the response head
// as soon as it is complete, then the body a chunk at a time. The body waits
// in a bounded buffer; while the buffer is full the transfer waits for the
// reader, so a large download is never held whole. Cancelling stops the
// transfer at once and closes its connection. The fetch bridge and the
// updater share it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/scoped_hook.h"

namespace kelo::host::plugins::http {

class CookieStore;

struct Limits {
    std::chrono::milliseconds connect{30000};  // until the connection stands
    std::chrono::milliseconds head{60000};     // from the start until the response head is complete
    std::chrono::milliseconds stall{60000};    // longest wait for body bytes while the reader waits
    std::size_t buffer_bytes = 4u << 20;       // body bytes held for the reader at most
    long max_redirects = 20;
};

// The process-wide limits (tests shorten them).
Limits limits();
void set_limits(const Limits& limits);

enum class Redirect { Follow, Error, Manual };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestSpec {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    Redirect redirect = Redirect::Follow;
    // The body is held, and read, as base64 text, encoded as it arrives: a
    // read's bytes are then that text, whole groups of three bytes but for
    // the padded end. The memory bound still counts the body's bytes.
    bool body_as_base64 = false;
    // The cookies the request sends and the response's cookies go to; none:
    // the request carries no cookie and keeps none.
    std::shared_ptr<CookieStore> cookies;
    // Only HTTPS, for the request and every redirect: a redirect to another
    // scheme is refused before it is sent, with this text, ": " and its URL.
    std::optional<std::string> https_only;
};

struct Head {
    long status = 0;
    std::string status_text;
    HeaderList headers;  // in arrival order, names as sent
    std::string url;     // after redirects
    bool redirected = false;
};

struct Chunk {
    std::string bytes;  // in order, as they arrived (or their base64 text)
    bool done = false;  // no byte follows
};

class Transfer {
public:
    // Starts the transfer; fails for a URL that is not http or https.
    static Result<std::shared_ptr<Transfer>> start(RequestSpec spec);
    ~Transfer();

    // Waits for the response head (or the transfer's failure).
    Result<Head> wait_head();
    // Waits for body bytes: at most `max` of them, or done.
    Result<Chunk> read(std::size_t max);
    // Hands a read chunk's storage back for the next bytes, so a long
    // download fills the same memory over and over instead of fresh pages.
    void recycle(std::string bytes);
    // Stops the transfer; waiting readers fail with "the request was cancelled".
    void cancel();
    bool finished() const;

    struct State;

private:
    explicit Transfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// A test's way in to the moment a transfer has started: while the object
// lives, `hook` runs each time Transfer::start has its transfer running
// (its thread may be connecting), before it answers the transfer (a test
// that stops the request's caller there, say).
using ScopedStartHook = support::ScopedHook<struct TransferStartMoment>;

// A test's way in to the moment a transfer's own thread begins: while the
// object lives, `hook` runs on each transfer's thread before it has sent or
// connected anything, and before a cancel can wake it (a test that cancels
// the transfer there, say).
using ScopedRunHook = support::ScopedHook<struct TransferRunMoment>;

// A whole response, its body at most `max_body` bytes (else a failure).
struct Response {
    Head head;
    std::string body;
};
Result<Response> fetch_whole(RequestSpec spec, std::size_t max_body);

// Whether a URL can be sent: http or https with a host ("unsupported URL: {}").
Status check_url(const std::string& url);

// For tests only: a certificate file trusted in place of the system's, and
// names resolved to given addresses ("host:port:address"), for every transfer.
struct TestNetwork {
    std::string ca_file;
    std::vector<std::string> resolve;
};
void set_test_network(TestNetwork network);

// "scheme://host[:port]/path": a URL as it may be logged (no user
// information, no query, no fragment).
std::string loggable_url(const std::string& url);

// Whether a URL names the loopback host (127.0.0.1, [::1], localhost).
bool is_loopback_url(const std::string& url);

}  // namespace kelo::host::plugins::http
