// The fetch bridge: the page's requests to http and https URLs, carried out
// natively. A request is first described ("fetch", giving a resource id),
// then sent ("fetch_send", answering the response head), then its body is
// read a chunk at a time ("fetch_read_body") until it is done; "fetch_cancel"
// and "fetch_cancel_body" stop it. Finished and cancelled requests leave the
// table at once, and so do those of a document that is gone (it reloaded,
// say), which are cancelled. Every request but one whose credentials are
// "omit" sends and keeps cookies in the bridge's one cookie store.
#include <cctype>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "host/plugins/cookie_store.h"
#include "host/plugins/http_transfer.h"
#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "runtime/runtime.h"
#include "support/log.h"

namespace kelo::host::plugins {

namespace {

constexpr const char* kModule = "cors_fetch";
constexpr const char* kCancelled = "the request was cancelled";

// A request: described, then sent once. Its transfer passes from the send
// (a pool thread) to the body reads and to whoever stops the request (the
// page's cancel, the end of its document on the main thread), so where the
// request stands is read and written under `mu` by all of them: idle until
// the send starts a transfer, then started with it; or stopped, at any
// point. A stop that comes before the send leaves it nothing to start; one
// that comes while the transfer starts is seen by the send as soon as it
// has the transfer, which it then cancels at once.
struct FetchEntry {
    enum class Stage { Idle, Starting, Started, Stopped };

    http::RequestSpec spec;  // set before the request is in the table, then only read
    std::mutex mu;
    Stage stage = Stage::Idle;
    std::shared_ptr<http::Transfer> transfer;  // while started
    std::mutex read_mu;  // one body read at a time
    std::shared_ptr<void> tie;  // to the document that made the request

    // The transfer, once started and not stopped.
    std::shared_ptr<http::Transfer> started() {
        std::lock_guard<std::mutex> lock(mu);
        return transfer;
    }
    // Stops the request for good: no transfer starts after this, and the
    // one that runs is cancelled.
    void stop() {
        std::shared_ptr<http::Transfer> t;
        {
            std::lock_guard<std::mutex> lock(mu);
            stage = Stage::Stopped;
            t = std::move(transfer);
        }
        if (t) t->cancel();
    }
};

class FetchTable {
public:
    std::uint64_t add(std::shared_ptr<FetchEntry> e) {
        std::lock_guard<std::mutex> lock(mu_);
        const std::uint64_t rid = next_++;
        entries_[rid] = std::move(e);
        return rid;
    }
    std::shared_ptr<FetchEntry> get(std::uint64_t rid) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(rid);
        return it == entries_.end() ? nullptr : it->second;
    }
    std::shared_ptr<FetchEntry> take(std::uint64_t rid) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(rid);
        if (it == entries_.end()) return nullptr;
        auto e = std::move(it->second);
        entries_.erase(it);
        return e;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mu_);
        return entries_.size();
    }

private:
    std::mutex mu_;
    std::map<std::uint64_t, std::shared_ptr<FetchEntry>> entries_;
    std::uint64_t next_ = 1;
};

struct FetchState {
    std::shared_ptr<FetchTable> table = std::make_shared<FetchTable>();
    std::shared_ptr<http::CookieStore> cookies;
};

bool is_token(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

bool is_header_value(const std::string& s) {
    for (unsigned char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Result<http::RequestSpec> read_client_config(const CommandCall& call, const Value& args,
                                             const std::shared_ptr<http::CookieStore>& cookies) {
    const Value* cfg = args.is_object() && args.contains("clientConfig") ? &args["clientConfig"] : nullptr;
    if (!cfg || !cfg->is_object()) return err("invalid args for command fetch: missing field `clientConfig`");
    // The optional texts, read by kind before anything else is looked at.
    auto text = [&](const char* name) { return opt_member<std::string>(call, "clientConfig", *cfg, name); };
    auto method = text("method");
    if (!method) return std::move(method).take_error();
    auto redirect = text("redirect");
    if (!redirect) return std::move(redirect).take_error();
    auto credentials_given = text("credentials");
    if (!credentials_given) return std::move(credentials_given).take_error();
    http::RequestSpec spec;
    spec.body_as_base64 = true;  // the page reads the body as base64 text
    if (*method) {
        spec.method = **method;
        if (!is_token(spec.method)) return err(fmt::format("invalid request method: {}", spec.method));
        // The standard methods compare without case, as pages write them either way.
        const std::string up = upper(spec.method);
        for (const char* m : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"})
            if (up == m) spec.method = up;
        if (up == "CONNECT" || up == "TRACE" || up == "TRACK")
            return err(fmt::format("the request method {} is not allowed", up));
    }
    auto url = string_member(*cfg, "url");
    if (!url) return err("invalid args for command fetch: missing field `url`");
    spec.url = *url;
    if (auto st = http::check_url(spec.url); !st) return err(st.error());
    if (cfg->contains("headers") && !(*cfg)["headers"].is_null()) {
        const Value& hs = (*cfg)["headers"];
        auto add = [&](const Value& name, const Value& value) -> Status {
            if (!name.is_string() || !value.is_string()) return err("a request header is not a pair of texts");
            const std::string n = name.get<std::string>(), v = value.get<std::string>();
            if (!is_token(n)) return err(fmt::format("invalid request header name: {}", n));
            if (!is_header_value(v)) return err(fmt::format("invalid value for the request header {}", n));
            spec.headers.emplace_back(n, v);
            return {};
        };
        if (hs.is_array()) {
            for (const auto& h : hs) {
                if (!h.is_array() || h.size() != 2) return err("a request header is not a pair of texts");
                if (auto st = add(h[0], h[1]); !st) return err(st.error());
            }
        } else if (hs.is_object()) {
            for (auto it = hs.begin(); it != hs.end(); ++it)
                if (auto st = add(Value(it.key()), it.value()); !st) return err(st.error());
        } else {
            return err("the request headers are not a list of pairs");
        }
    }
    if (cfg->contains("data") && !(*cfg)["data"].is_null()) {
        auto bytes = byte_array((*cfg)["data"], "data");
        if (!bytes) return err(bytes.error());
        spec.body = std::move(*bytes);
    }
    if (const auto& r = *redirect) {
        if (*r == "follow") spec.redirect = http::Redirect::Follow;
        else if (*r == "error") spec.redirect = http::Redirect::Error;
        else if (*r == "manual") spec.redirect = http::Redirect::Manual;
        else return err(fmt::format("invalid redirect mode: {}", *r));
    }
    // "same-origin" (the page's default) and "include" both use the store:
    // the program's own origin is no http origin, so read strictly the
    // default would keep no cookie of the service at all.
    const std::string credentials = credentials_given->value_or("same-origin");
    if (credentials != "omit" && credentials != "same-origin" && credentials != "include")
        return err(fmt::format("invalid credentials mode: {}", credentials));
    if (credentials != "omit") spec.cookies = cookies;
    return spec;
}

std::string unknown_rid(std::uint64_t rid) { return fmt::format("no request with the resource id {}", rid); }

Value head_value(const http::Head& head, std::uint64_t rid) {
    Value headers = Value::array();
    for (const auto& [n, v] : head.headers) headers.push_back(Value::array({n, v}));
    return Value{{"status", head.status},         {"statusText", head.status_text},
                 {"url", head.url},               {"redirected", head.redirected},
                 {"headers", std::move(headers)}, {"rid", rid}};
}

}  // namespace

std::string cors_fetch_cookie_path(const ShellHandle& h) {
    return data_home([&h](const std::string& n) { return h.env(n); }) + "/" + h.context().identifier +
           "/fetch-cookies";
}

std::size_t cors_fetch_open_requests(const ShellHandle& h) {
    auto* st = h.state<FetchState>();
    return st ? st->table->size() : 0;
}

Plugin cors_fetch() {
    Plugin p;
    p.name = "cors-fetch";
    p.init = [](const ShellHandle& h, const Value&) -> Status {
        FetchState st;
        st.cookies = http::CookieStore::open(cors_fetch_cookie_path(h));
        h.manage<FetchState>(std::move(st));
        return {};
    };
    // At the end of the run the file loses the cookies that expired meanwhile.
    p.on_run_event = [](const ShellHandle& h, const RunEvent& ev) {
        if (ev.kind != RunEventKind::Exit) return;
        if (auto* st = h.state<FetchState>(); st && st->cookies) (void)st->cookies->save();
    };
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        auto* st = h.state<FetchState>();
        if (!st) {
            call.reply->reject("state not managed: the fetch bridge is not registered");
            return true;
        }
        auto table = st->table;
        auto reply = call.reply;
        if (command == "fetch") {
            const Value* args = std::get_if<Value>(&call.payload);
            auto spec = read_client_config(call, args ? *args : Value::object(), st->cookies);
            if (!spec) {
                reply->reject(spec.error());
                return true;
            }
            auto entry = std::make_shared<FetchEntry>();
            entry->spec = std::move(*spec);
            const std::uint64_t id = table->add(entry);
            // The request goes with its document.
            auto tie = tie_to_calling_document(call, [weak = std::weak_ptr(table), id]() {
                auto t = weak.lock();
                if (auto e = t ? t->take(id) : nullptr) e->stop();
            });
            if (!tie) {
                table->take(id);
                reply->reject(tie.error());
                return true;
            }
            entry->tie = std::move(*tie);
            reply->resolve(id);
            return true;
        }
        const bool known = command == "fetch_send" || command == "fetch_read_body" || command == "fetch_cancel" ||
                           command == "fetch_cancel_body";
        if (!known) return false;
        auto rid = rid_arg(call);
        if (!rid) {
            reply->reject(rid.error());
            return true;
        }
        const std::uint64_t id = *rid;
        if (command == "fetch_cancel" || command == "fetch_cancel_body") {
            if (auto e = table->take(id)) {
                e->stop();
                HLOG(Debug, kModule, "[fetch] request {} cancelled", id);
            }
            reply->resolve(nullptr);
            return true;
        }
        if (command == "fetch_send") {
            rt::spawn_task([table, reply, id]() {
                auto e = table->get(id);
                if (!e) return reply->reject(unknown_rid(id));
                {
                    std::lock_guard<std::mutex> lock(e->mu);
                    if (e->stage == FetchEntry::Stage::Stopped) return reply->reject(kCancelled);
                    if (e->stage != FetchEntry::Stage::Idle)
                        return reply->reject(fmt::format("the request {} was already sent", id));
                    e->stage = FetchEntry::Stage::Starting;
                }
                HLOG(Info, kModule, "[fetch] {} {}", e->spec.method, http::loggable_url(e->spec.url));
                auto t = http::Transfer::start(e->spec);
                if (!t) {
                    table->take(id);
                    return reply->reject(t.error());
                }
                {
                    std::unique_lock<std::mutex> lock(e->mu);
                    if (e->stage == FetchEntry::Stage::Stopped) {
                        // Stopped while the transfer started: it ends here.
                        lock.unlock();
                        (*t)->cancel();
                        return reply->reject(kCancelled);
                    }
                    e->stage = FetchEntry::Stage::Started;
                    e->transfer = *t;
                }
                auto head = (*t)->wait_head();
                if (!head) {
                    table->take(id);
                    HLOG(Warn, kModule, "[fetch] {} {} failed: {}", e->spec.method, http::loggable_url(e->spec.url),
                         head.error());
                    return reply->reject(head.error());
                }
                HLOG(Debug, kModule, "[fetch] request {} answered {}", id, head->status);
                reply->resolve(head_value(*head, id));
            });
            return true;
        }
        // fetch_read_body
        rt::spawn_task([table, reply, id]() {
            auto e = table->get(id);
            auto transfer = e ? e->started() : nullptr;
            if (!transfer) return reply->reject(unknown_rid(id));
            std::lock_guard<std::mutex> lock(e->read_mu);
            auto chunk = transfer->read(http::limits().buffer_bytes);
            if (!chunk || chunk->done) table->take(id);
            if (!chunk) return reply->reject(chunk.error());
            // The transfer encoded the text as the bytes arrived; it goes into
            // the answer without a copy (room for both members first: a
            // growing member list copies what it holds).
            Value part = Value::object();
            part.get_ref<Value::object_t&>().reserve(2);
            part["data"] = std::move(chunk->bytes);
            part["done"] = chunk->done;
            reply->resolve(std::move(part));
        });
        return true;
    };
    return p;
}

}  // namespace kelo::host::plugins
