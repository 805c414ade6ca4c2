#include "host/plugins/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/plugins/cookie_store.h"
#include "support/base64.h"
#include "support/cloexec_scope.h"
#include "support/curl_descriptors.h"

namespace kelo::host::plugins::http {

namespace {

using Clock = std::chrono::steady_clock;

// base64: the most body bytes one block of text holds.
constexpr std::size_t kTextBlockBytes = 1u << 20;

std::mutex g_limits_mu;
Limits g_limits;
TestNetwork g_test_network;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

struct UrlParts {
    std::string scheme, host, port, path;
};

std::optional<UrlParts> split_url(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos || sep == 0) return std::nullopt;
    UrlParts out;
    out.scheme = lower(url.substr(0, sep));
    const auto start = sep + 3;
    const auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = lower(authority.substr(0, close + 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') out.port = authority.substr(close + 2);
    } else {
        const auto colon = authority.find(':');
        out.host = lower(authority.substr(0, colon));
        if (colon != std::string::npos) out.port = authority.substr(colon + 1);
    }
    if (end != std::string::npos && url[end] == '/') {
        const auto q = url.find_first_of("?#", end);
        out.path = url.substr(end, q == std::string::npos ? std::string::npos : q - end);
    } else {
        out.path = "/";
    }
    return out;
}

}  // namespace

Limits limits() {
    std::lock_guard<std::mutex> lock(g_limits_mu);
    return g_limits;
}

void set_limits(const Limits& l) {
    std::lock_guard<std::mutex> lock(g_limits_mu);
    g_limits = l;
}

void set_test_network(TestNetwork network) {
    std::lock_guard<std::mutex> lock(g_limits_mu);
    g_test_network = std::move(network);
}

Status check_url(const std::string& url) {
    auto parts = split_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
        return err(fmt::format("unsupported URL: {}", loggable_url(url)));
    return {};
}

std::string loggable_url(const std::string& url) {
    auto p = split_url(url);
    if (!p) return "(not a URL)";
    return p->scheme + "://" + p->host + (p->port.empty() ? "" : ":" + p->port) + p->path;
}

bool is_loopback_url(const std::string& url) {
    auto p = split_url(url);
    return p && (p->host == "127.0.0.1" || p->host == "localhost" || p->host == "[::1]");
}

struct Transfer::State {
    RequestSpec spec;
    Limits lim;
    TestNetwork test_network;

    std::mutex mu;
    std::condition_variable cv;
    CURLM* multi = nullptr;  // set while the transfer runs; wakes it on cancel
    bool cancelled = false;
    bool head_ready = false;
    bool done = false;
    std::optional<std::string> error;
    Head head;
    HeaderList pending_headers;
    std::string pending_status_text;
    // Body bytes waiting for the reader, in order. Plain bytes: a read takes
    // the whole buffer and leaves `spare` (storage a reader handed back) in
    // its place.
    std::string body;
    std::string spare;
    std::size_t held = 0;  // body bytes waiting, in `body` and `full`
    // base64: the text waits in blocks of at most `kTextBlockBytes` body
    // bytes; `body` is the one being filled (holding `body_held` bytes) and
    // `full` the ones before it. A read takes the oldest block whole, so
    // the text in flight (the parts being filled and being answered) stays
    // a few blocks, not a few whole buffers: memory touched for the first
    // time is the dearest part of a long download.
    struct TextBlock {
        std::string text;
        std::size_t bytes = 0;
    };
    std::deque<TextBlock> full;
    std::size_t body_held = 0;
    support::Base64Stream text;  // base64: the bytes after the last whole group
    Clock::time_point started = Clock::now();
    Clock::time_point last_bytes = Clock::now();
    std::optional<std::string> stop_reason;  // a limit that ended the transfer
    CURL* easy = nullptr;

    std::size_t buffered() const { return held; }

    void drop_body() {
        std::string().swap(body);
        std::string().swap(spare);
        std::deque<TextBlock>().swap(full);
        held = body_held = 0;
    }

    // base64: the text of whole groups, the rest carried to the next
    // delivery. A block holds at most `block` body bytes, the carried ones
    // counted: a delivery that does not fit is split, its rest starting the
    // next block.
    void append_base64(std::string_view in) {
        const std::size_t block = std::max<std::size_t>(3, std::min(lim.buffer_bytes, kTextBlockBytes));
        while (!in.empty()) {
            if (body_held + text.pending() >= block) {
                full.push_back({std::move(body), body_held});
                body = std::string();
                body_held = 0;
            }
            if (body.capacity() == 0) body.reserve((block + 2) / 3 * 4);
            const std::size_t take = std::min(in.size(), block - body_held - text.pending());
            const std::size_t before = body.size();
            text.append(body, in.substr(0, take));
            in.remove_prefix(take);
            const std::size_t bytes = (body.size() - before) / 4 * 3;
            body_held += bytes;
            held += bytes;
        }
    }

    // base64: the padded end once no byte follows.
    void finish_base64() {
        body_held += text.pending();
        held += text.pending();
        text.finish(body);
    }

    void publish_head_locked() {
        if (head_ready) return;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        head.status = code;
        head.status_text = pending_status_text;
        head.headers = std::move(pending_headers);
        head.url = effective ? effective : spec.url;
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        head.redirected = redirects > 0;
        head_ready = true;
        last_bytes = Clock::now();
        cv.notify_all();
    }

    // curl callbacks; each returns what tells curl to go on or to stop.
    std::size_t on_header(const char* data, std::size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        if (cancelled) return 0;
        const std::string_view line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (an interim one or the next after a redirect).
            pending_headers.clear();
            const auto sp1 = line.find(' ');
            const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            pending_status_text = sp2 == std::string_view::npos ? std::string() : trim(line.substr(sp2 + 1));
            return n;
        }
        if (trim(line).empty()) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            if (code < 200) return n;  // interim response
            bool location = false;
            for (const auto& h : pending_headers) location = location || lower(h.first) == "location";
            if (code >= 300 && code < 400 && code != 304 && location) {
                if (spec.redirect == Redirect::Follow) return n;  // curl goes on to the next response
                if (spec.redirect == Redirect::Error) {
                    stop_reason = "the server answered with a redirect and the request does not follow redirects";
                    return 0;
                }
            }
            publish_head_locked();
            return n;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !pending_headers.empty()) {
            pending_headers.back().second += " " + trim(line);
            return n;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            pending_headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        return n;
    }

    std::size_t on_body(const char* data, std::size_t n) {
        std::unique_lock<std::mutex> lock(mu);
        if (cancelled) return 0;
        publish_head_locked();
        if (n > lim.buffer_bytes) {
            stop_reason = fmt::format("the response body exceeds the memory bound of {} bytes", lim.buffer_bytes);
            return 0;
        }
        // The reader sets the pace: wait while the buffer has no room.
        cv.wait(lock, [&] { return cancelled || held + n <= lim.buffer_bytes; });
        if (cancelled) return 0;
        if (spec.body_as_base64) {
            // The part a read takes goes to the page, so there is no storage
            // to hand back.
            append_base64(std::string_view(data, n));
        } else {
            // Grows as a string does, but never past the bound.
            if (body.size() + n > body.capacity())
                body.reserve(std::min(lim.buffer_bytes, std::max(body.capacity() * 2, body.size() + n)));
            body.append(data, n);
            held += n;
        }
        last_bytes = Clock::now();
        cv.notify_all();
        return n;
    }

    int on_progress() {
        std::lock_guard<std::mutex> lock(mu);
        if (cancelled) return 1;
        const auto now = Clock::now();
        if (!head_ready && now - started > lim.head) {
            stop_reason = fmt::format("the server sent no response within {} ms", lim.head.count());
            return 1;
        }
        if (head_ready && now - last_bytes > lim.stall) {
            stop_reason = fmt::format("the server sent no data for {} ms", lim.stall.count());
            return 1;
        }
        return 0;
    }

    void run();
};

void Transfer::State::run() {
    ScopedRunHook::run();
    // What libcurl opens on this thread, until the transfer's end, is close-on-exec.
    support::CloexecScope scope;
    CURL* c = easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    bool has_accept_encoding = false;
    for (const auto& [name, value] : spec.headers) {
        const std::string lname = lower(name);
        if (lname == "accept-encoding") has_accept_encoding = true;
        // An empty value would make curl drop the header; "Name;" sends it empty.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(c, CURLOPT_URL, spec.url.c_str());
    support::curl::cloexec_sockets(c);
    const char* protocols = spec.https_only ? "https" : "http,https";
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!test_network.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, test_network.ca_file.c_str());
    curl_slist* resolve = nullptr;
    for (const auto& entry : test_network.resolve) resolve = curl_slist_append(resolve, entry.c_str());
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    if (spec.cookies) spec.cookies->attach(c);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(lim.connect.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, spec.redirect == Redirect::Follow ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, lim.max_redirects);
    // Larger deliveries mean fewer hand-overs to the reader; never above the bound.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(lim.buffer_bytes / 4, 1024, 512 * 1024)));
    if (!has_accept_encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (spec.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (spec.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (spec.method != "POST") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
    }
    if (spec.body || spec.method == "POST") {
        const std::string& body = spec.body ? *spec.body : (spec.body = std::string()).value();
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION,
                     +[](char* d, std::size_t s, std::size_t n, void* p) {
                         return static_cast<State*>(p)->on_header(d, s * n);
                     });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION,
                     +[](char* d, std::size_t s, std::size_t n, void* p) {
                         return static_cast<State*>(p)->on_body(d, s * n);
                     });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                     +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
                         return static_cast<State*>(p)->on_progress();
                     });
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);

    CURLM* m = curl_multi_init();
    curl_multi_add_handle(m, c);
    // A cancel from before `multi` was set woke nothing: it is seen here,
    // before anything is sent or connected.
    bool go = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        multi = m;
        go = !cancelled;
    }
    CURLcode result = CURLE_OK;
    int running = 1;
    while (go && running) {
        if (curl_multi_perform(m, &running) != CURLM_OK) break;
        if (!running) break;
        curl_multi_poll(m, nullptr, 0, 200, nullptr);
        std::lock_guard<std::mutex> lock(mu);
        if (cancelled) break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    {
        std::lock_guard<std::mutex> lock(mu);
        multi = nullptr;
    }
    curl_multi_remove_handle(m, c);
    curl_multi_cleanup(m);
    // A redirect refused for its scheme: curl stopped at the URL it was led to.
    char* refused_redirect = nullptr;
    if (spec.https_only && result == CURLE_UNSUPPORTED_PROTOCOL)
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &refused_redirect);
    // The response's cookies are on disk before the reader hears that the transfer ended.
    if (spec.cookies) (void)spec.cookies->save();

    std::lock_guard<std::mutex> lock(mu);
    if (cancelled) {
        error = "the request was cancelled";
    } else if (running) {
        error = "the transfer could not go on";
    } else if (stop_reason) {
        error = *stop_reason;
    } else if (refused_redirect) {
        error = fmt::format("{}: {}", *spec.https_only, loggable_url(refused_redirect));
    } else if (result != CURLE_OK) {
        error = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(result), trim(errbuf))
                          : std::string(curl_easy_strerror(result));
    } else {
        publish_head_locked();
        if (spec.body_as_base64) finish_base64();
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(c);
    easy = nullptr;
    done = true;
    cv.notify_all();
}

Result<std::shared_ptr<Transfer>> Transfer::start(RequestSpec spec) {
    if (auto st = check_url(spec.url); !st) return err(st.error());
    support::curl::init_once();
    auto state = std::make_shared<State>();
    state->spec = std::move(spec);
    state->lim = limits();
    {
        std::lock_guard<std::mutex> lock(g_limits_mu);
        state->test_network = g_test_network;
    }
    state->easy = curl_easy_init();
    if (!state->easy) return err("cannot start an HTTP transfer");
    std::thread([state] { state->run(); }).detach();
    std::shared_ptr<Transfer> transfer(new Transfer(state));
    ScopedStartHook::run();
    return transfer;
}

Transfer::~Transfer() { cancel(); }

Result<Head> Transfer::wait_head() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->head_ready || state_->done || state_->cancelled; });
    if (state_->cancelled) return err("the request was cancelled");
    if (state_->head_ready) return state_->head;
    return err(state_->error.value_or("the server sent no response"));
}

Result<Chunk> Transfer::read(std::size_t max) {
    auto& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return s.cancelled || s.buffered() > 0 || s.done; });
    if (s.cancelled) return err("the request was cancelled");
    Chunk out;
    if (s.buffered() > 0 && s.spec.body_as_base64) {
        // The oldest block, whole if the caller takes that much (or it holds
        // no more than one group); else its first whole groups, so each part
        // decodes on its own.
        const bool from_full = !s.full.empty();
        std::string& text = from_full ? s.full.front().text : s.body;
        std::size_t& bytes = from_full ? s.full.front().bytes : s.body_held;
        if (max >= bytes || bytes <= 3) {
            out.bytes = std::move(text);
            s.held -= bytes;
            if (from_full) {
                s.full.pop_front();
            } else {
                s.body = std::string();
                s.body_held = 0;
            }
        } else {
            const std::size_t take = std::max<std::size_t>(3, max / 3 * 3);
            out.bytes.assign(text, 0, take / 3 * 4);
            text.erase(0, take / 3 * 4);
            bytes -= take;
            s.held -= take;
        }
        s.cv.notify_all();
    } else if (s.buffered() > 0) {
        if (max >= s.held) {
            // The whole buffer changes hands without a copy.
            out.bytes = std::move(s.body);
            s.body = std::move(s.spare);
            s.body.clear();
            s.spare = std::string();
            s.held = 0;
        } else {
            out.bytes.assign(s.body, 0, max);
            s.body.erase(0, max);
            s.held -= max;
        }
        s.cv.notify_all();
    } else if (s.error) {
        return err(*s.error);
    }
    out.done = s.done && !s.error && s.buffered() == 0;
    return out;
}

void Transfer::recycle(std::string bytes) {
    auto& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.cancelled || s.done || bytes.capacity() <= s.spare.capacity()) return;
    bytes.clear();
    s.spare = std::move(bytes);
}

void Transfer::cancel() {
    auto& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    s.drop_body();
    if (s.done) return;
    s.cancelled = true;
    if (s.multi) curl_multi_wakeup(s.multi);
    s.cv.notify_all();
}

Result<Response> fetch_whole(RequestSpec spec, std::size_t max_body) {
    auto t = Transfer::start(std::move(spec));
    if (!t) return err(t.error());
    auto head = (*t)->wait_head();
    if (!head) return err(head.error());
    Response out{*head, {}};
    for (;;) {
        auto chunk = (*t)->read(limits().buffer_bytes);
        if (!chunk) return err(chunk.error());
        out.body += chunk->bytes;
        (*t)->recycle(std::move(chunk->bytes));
        if (out.body.size() > max_body) return err(fmt::format("the response is larger than {} bytes", max_body));
        if (chunk->done) return out;
    }
}

bool Transfer::finished() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done;
}

}  // namespace kelo::host::plugins::http
