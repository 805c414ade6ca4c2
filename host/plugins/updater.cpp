// The updater: the update manifest from the configured endpoint (HTTPS), its
// version against the installed one, this platform's package, and the
// package accepted only when its minisign signature verifies with the
// configured key. Linux has no installer to run: the verified package is
// left in place and `install` says that it cannot install.
#include <sys/utsname.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "host/plugins/http_transfer.h"
#include "host/plugins/minisign.h"
#include "host/plugins/plugin_args.h"
#include "host/plugins/plugins.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "support/log.h"

namespace kelo::host::plugins {

namespace {

constexpr const char* kModule = "updater";
// Passed to fetch_whole as the bound on a manifest body: 1u << 20 is 1,048,576 bytes. The package
// does not pass through this limit; download reads it chunk by chunk.
constexpr std::size_t kManifestLimit = 1u << 20;

// Process-wide rather than part of UpdaterState, and atomic because check_secure reads it from
// spawned tasks while updater_allow_plain_loopback may write it.
std::atomic<bool> g_plain_loopback{false};

// One offered version. The check command stores it with an empty file; the download commands fill
// file in once the package is verified and written, and install takes an empty file to mean that
// nothing was downloaded yet.
struct Update {
    std::string version;
    std::string url;
    std::string signature;  // the ".minisig" text
    std::string file;       // where the verified package lies, once downloaded
};

// All members are shared pointers, so a copy of this struct refers to the same mutex and the same
// data. The command handler copies it into its tasks, which can then outlive the call. Whoever
// reads or writes the pointed-to values holds mu, but not during network work.
struct UpdaterState {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::string>> endpoints = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::string> pubkey = std::make_shared<std::string>();
    std::shared_ptr<std::map<std::uint64_t, Update>> updates = std::make_shared<std::map<std::uint64_t, Update>>();
    // The id for the next stored update, taken and advanced under mu. The first is 1, and a
    // repeated check that finds the same version gets a fresh id and its own entry.
    std::shared_ptr<std::uint64_t> next = std::make_shared<std::uint64_t>(1);
};

// ---- versions ----

int compare_identifiers(const std::string& a, const std::string& b) {
    auto numeric = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool na = numeric(a), nb = numeric(b);
    if (na && nb) {
        // Without leading zeros, which semantic versioning forbids here, more digits mean a larger
        // number. So "9" sorts before "10" with no conversion, and an identifier of any length
        // cannot overflow.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
    // Plain byte order, so upper case sorts before lower case: "RC" comes before "alpha".
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0;
}

std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        // At the last piece dot is npos; the count is then still at least the remaining length,
        // and substr cuts it to the end. "rc.1" gives "rc" and "1", and an empty string gives one
        // empty piece.
        out.push_back(s.substr(start, dot - start));
        if (dot == std::string::npos) return out;
        start = dot + 1;
    }
}

}  // namespace

// Returns -1, 0 or 1 when a is older than, equal to or newer than b. read_manifest relies on the
// sign to decide whether an update is offered.
int compare_versions(const context::SemanticVersion& a, const context::SemanticVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release comes before its release; build metadata does not count.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
    // The first differing identifier decides. For rc.2 against rc.10, "rc" ties and then 2 is less
    // than 10, so the result is -1, where comparing the whole text would put rc.10 first.
    const auto x = split_dots(a.pre_release), y = split_dots(b.pre_release);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = compare_identifiers(x[i], y[i])) return c;
    // When all shared identifiers tie, the shorter list is older: alpha comes before alpha.1.
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
}

void updater_allow_plain_loopback(bool allow) { g_plain_loopback = allow; }

// Replaces what init took from the configuration. Without managed state it does nothing. A check
// or download already under way keeps the values it copied earlier.
void updater_configure(const ShellHandle& h, std::vector<std::string> endpoints, std::string pubkey) {
    auto* st = h.state<UpdaterState>();
    if (!st) return;
    std::lock_guard<std::mutex> lock(*st->mu);
    *st->endpoints = std::move(endpoints);
    *st->pubkey = std::move(pubkey);
}

// Builds the key looked up under "platforms" in the manifest, such as linux-x86_64. If uname fails
// the key is linux-unknown, and read_manifest then reports a missing entry unless the manifest has
// that key.
std::string update_platform_key() {
    utsname u{};
    std::string arch = ::uname(&u) == 0 ? u.machine : "unknown";
    if (arch == "amd64") arch = "x86_64";
    if (arch == "arm64") arch = "aarch64";
    return "linux-" + arch;
}

namespace {

constexpr const char* kHttpsOnly = "the updater only uses HTTPS";

// Applied twice to each transfer: to the URL before the request, and to the URL reported with the
// response before its status or body is used. The rfind calls with position 0 are prefix tests.
Status check_secure(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return {};
    if (g_plain_loopback && url.rfind("http://", 0) == 0 && http::is_loopback_url(url)) return {};
    return err(fmt::format("{}: {}", kHttpsOnly, http::loggable_url(url)));
}

// A request of the updater: an HTTPS one never follows a redirect to
// another scheme, so no request leaves in plain text.
http::RequestSpec request_to(const std::string& url) {
    http::RequestSpec spec;
    spec.url = url;
    // A plain loopback URL, which check_secure admits only while the switch is on, leaves
    // https_only unset; otherwise that request could not be made.
    if (url.rfind("https://", 0) == 0) spec.https_only = kHttpsOnly;
    return spec;
}

// A default Found is a successful answer that says the installed version is current; failures
// travel in the surrounding Result instead.
struct Found {
    std::optional<Update> update;  // none: no newer version
    Value info;                    // what the page sees of it
};

Result<Found> read_manifest(const std::string& text, const context::SemanticVersion& installed) {
    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // turns into an ordinary error.
    Value m = Value::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return err("the update manifest is not valid JSON");
    auto version_text = string_member(m, "version");
    if (!version_text) return err("the update manifest has no version");
    std::string_view v = *version_text;
    // Accepts a tag-like "v1.2.3" as 1.2.3. The view points into version_text, which must stay
    // alive while v is used.
    if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
    auto offered = context::SemanticVersion::parse(v);
    if (!offered) return err(fmt::format("the update manifest's version {} is not a semantic version", *version_text));
    // An equal or older version ends here, before the platform lookup, so a manifest without an
    // entry for this platform is an error only when it offers something newer.
    if (compare_versions(*offered, installed) <= 0) return Found{};
    const std::string key = update_platform_key();
    // contains is asked before each operator[], which on a non-const object would insert a null
    // member for a missing key, and m is later handed to the page as rawJson.
    const Value* entry = m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(key)
                             ? &m["platforms"][key]
                             : nullptr;
    if (!entry || !entry->is_object()) return err(fmt::format("the update manifest has no entry for {}", key));
    auto url = string_member(*entry, "url");
    auto signature = string_member(*entry, "signature");
    if (!url || !signature) return err(fmt::format("the update manifest's entry for {} lacks url or signature", key));
    // Only the base64 layer is removed here, so a badly encoded signature already fails the check.
    // The minisign text inside is parsed in download.
    auto sig_text = support::base64_decode(*signature);
    if (!sig_text) return err("the update's signature is not base64 text");
    Found f;
    f.update = Update{offered->to_string(), *url, *sig_text, {}};
    // The version is the parsed form, without a leading "v". The check command adds "rid" to this
    // object, which the page passes back to name the update.
    f.info = Value{{"version", offered->to_string()},
                   {"currentVersion", installed.to_string()},
                   {"date", m.contains("pub_date") ? m["pub_date"] : Value(nullptr)},
                   {"body", m.contains("notes") ? m["notes"] : Value(nullptr)},
                   {"rawJson", m}};
    return f;
}

// Tries the endpoints in order and stops at the first that answers properly, even if the answer is
// that nothing newer exists. Later endpoints are asked only after a failure.
Result<Found> check(const std::vector<std::string>& endpoints, const context::SemanticVersion& installed) {
    if (endpoints.empty()) return err("the updater has no endpoint");
    std::string failures;
    for (const auto& endpoint : endpoints) {
        // A lambda, so that each early return ends only this endpoint's attempt and the loop can
        // go on to the next.
        auto attempt = [&]() -> Result<Found> {
            if (auto st = check_secure(endpoint); !st) return err(st.error());
            http::RequestSpec spec = request_to(endpoint);
            spec.headers = {{"Accept", "application/json"}};
            auto res = http::fetch_whole(spec, kManifestLimit);
            if (!res) return err(res.error());
            if (auto st = check_secure(res->head.url); !st) return err(st.error());
            // 204 No Content is the server's way to say there is no update, so it counts as
            // success and not as a failed endpoint.
            if (res->head.status == 204) return Found{};
            if (res->head.status != 200)
                return err(fmt::format("the update server answered {} {}", res->head.status, res->head.status_text));
            return read_manifest(res->body, installed);
        };
        auto r = attempt();
        if (r) return r;
        HLOG(Warn, kModule, "[updater] {}: {}", http::loggable_url(endpoint), r.error());
        // Collects the reasons as "first; second", so the final error tells why each endpoint
        // failed, not just the last one.
        failures += (failures.empty() ? "" : "; ") + r.error();
    }
    return err(failures);
}

std::string cache_folder(const ShellHandle& h) {
    auto env = [&h](const std::string& n) { return h.env(n); };
    std::string base;
    // The XDG rules require an absolute path, so a relative or empty value is ignored and the
    // folder falls back to .cache under HOME, or under /tmp without HOME.
    if (auto v = env("XDG_CACHE_HOME"); v && !v->empty() && (*v)[0] == '/') base = *v;
    else base = (env("HOME").value_or("/tmp")) + "/.cache";
    return base + "/" + h.context().identifier + "/updates";
}

// The last path segment of the URL in safe letters only.
std::string package_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
    // For example "a/app 1.tar.gz?x=1" ends up as "app_1.tar.gz".
    std::string name = path.substr(path.rfind('/') + 1);
    std::string out;
    for (char c : name)
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ? c : '_');
    // Covers a URL ending in a slash, which leaves no name, and names such as "..", which would
    // otherwise refer to a folder: that one becomes "update-..".
    if (out.empty() || out[0] == '.') out = "update-" + out;
    return out;
}

using Progress = std::function<void(const Value&)>;

// A download goes with the document that asked for it: once that document is
// gone its transfer is cancelled, so no thread, connection or part file
// stays for a page that cannot hear the answer.
class DownloadStop {
public:
    // Holds the transfer for a later stop; false when the stop came first,
    // and the transfer is cancelled at once.
    bool hold(const std::shared_ptr<http::Transfer>& transfer) {
        {
            // The flag and the pointer change under one lock, so no order of events loses the
            // stop: if stop ran first, hold sees stopped_; if hold ran first, stop finds the
            // transfer.
            std::lock_guard<std::mutex> lock(mu_);
            if (!stopped_) {
                transfer_ = transfer;
                return true;
            }
        }
        transfer->cancel();
        return false;
    }
    void stop() {
        std::shared_ptr<http::Transfer> transfer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopped_ = true;
            // Moving the pointer out makes a second stop harmless and lets cancel run after mu_ is
            // released.
            transfer = std::move(transfer_);
        }
        if (transfer) transfer->cancel();
    }

private:
    std::mutex mu_;
    bool stopped_ = false;
    std::shared_ptr<http::Transfer> transfer_;
};

// Downloads the package, verifies it and keeps it. The bytes stay in this
// download's memory until they verify (the plain signature form needs them
// whole anyway); only then does the package go to disk, through the
// program's writer: a new file, unnamed until it is complete and synced,
// that takes the place of the package's name. So nothing of a download that
// fails, is cancelled or is killed is left on disk, and downloads of the
// same update never meet there: each one that verifies keeps the package.
Result<std::string> download(const ShellHandle& h, const Update& u, const std::string& pubkey, const Progress& progress,
                             DownloadStop& stop) {
    // The URL, the key and the signature are all checked before a folder is made or a connection
    // opened, so a bad configuration costs no transfer.
    if (auto st = check_secure(u.url); !st) return err(st.error());
    auto key_text = support::base64_decode(pubkey);
    if (!key_text) return err("the updater's public key is not base64 text");
    auto key = minisign::parse_public_key(*key_text);
    if (!key) return err(key.error());
    auto sig = minisign::parse_signature(u.signature);
    if (!sig) return err(sig.error());

    const std::string folder = cache_folder(h);
    std::error_code ec;
    // A folder that already exists is not an error; ec is set only when the path cannot be
    // created.
    std::filesystem::create_directories(folder, ec);
    if (ec) return err(fmt::format("cannot create {}: {}", folder, ec.message()));
    const std::string final_path = folder + "/" + package_name(u.url);

    auto t = http::Transfer::start(request_to(u.url));
    if (!t) return err(t.error());
    // Must come before wait_head, which waits on the server: from here on, a document that goes
    // away can cancel the transfer.
    if (!stop.hold(*t)) return err("the calling document is gone");
    auto head = (*t)->wait_head();
    if (!head) return err(head.error());
    if (auto st = check_secure(head->url); !st) return err(st.error());
    if (head->status != 200)
        return err(fmt::format("the update server answered {} {}", head->status, head->status_text));
    std::optional<std::uint64_t> length;
    // Header names are case-insensitive, hence strncasecmp after the length test. The value serves
    // only the Started event; the end of the body is told by chunk->done.
    for (const auto& [n, v] : head->headers)
        if (n.size() == 14 && strncasecmp(n.c_str(), "content-length", 14) == 0) length = std::strtoull(v.c_str(), nullptr, 10);
    progress(Value{{"event", "Started"}, {"data", {{"contentLength", length ? Value(*length) : Value(nullptr)}}}});

    std::string data;  // the whole package
    for (;;) {
        auto chunk = (*t)->read(http::limits().buffer_bytes);
        if (!chunk) return err(chunk.error());
        // A chunk can carry the last bytes and done together, so its bytes are taken before done
        // is tested.
        if (!chunk->bytes.empty()) {
            // p refers to the chunk's own buffer, so it must not be used after recycle has taken
            // that buffer back.
            const std::string& p = chunk->bytes;
            data += p;
            progress(Value{{"event", "Progress"}, {"data", {{"chunkLength", p.size()}}}});
            (*t)->recycle(std::move(chunk->bytes));
        }
        if (chunk->done) break;
    }
    auto verified = minisign::verify(*key, *sig, data);
    if (!verified) {
        HLOG(Error, kModule, "[updater] the package of version {} was refused: {}", u.version, verified.error());
        return err(fmt::format("the update was refused: {}", verified.error()));
    }
    if (auto kept = file_ops::replace_private_file(final_path, data); !kept)
        return err(fmt::format("cannot keep the update: {}", kept.error()));
    // Sent only after the package is verified and written. A download that fails earlier shows the
    // page no Finished event, just the rejected reply.
    progress(Value{{"event", "Finished"}});
    HLOG(Info, kModule, "[updater] version {} downloaded and verified ({})", u.version, verified.value());
    return final_path;
}

std::string cannot_install(const std::string& path) {
    return fmt::format("installing updates is not supported on this platform; the verified update is at {}", path);
}

}  // namespace

// init stores the state, and command serves check, download, install and download_and_install. A
// page runs check first and passes the rid it receives to the others. The slow work runs in
// spawned tasks that answer through reply, so the handler returns true before the result is known.
Plugin updater() {
    Plugin p;
    p.name = "updater";
    p.init = [](const ShellHandle& h, const Value& cfg) -> Status {
        UpdaterState st;
        // Entries that are not strings are skipped. A missing list does not fail the start; the
        // check command reports it later as having no endpoint.
        if (cfg.is_object() && cfg.contains("endpoints") && cfg["endpoints"].is_array())
            for (const auto& e : cfg["endpoints"])
                if (e.is_string()) st.endpoints->push_back(e.get<std::string>());
        if (auto k = string_member(cfg, "pubkey")) *st.pubkey = *k;
        h.manage<UpdaterState>(st);
        return {};
    };
    p.command = [](const ShellHandle& h, const std::string& command, CommandCall& call) {
        auto* found = h.state<UpdaterState>();
        if (!found) {
            call.reply->reject("state not managed: the updater is not registered");
            return true;
        }
        UpdaterState st = *found;
        auto reply = call.reply;
        if (command == "check") {
            const context::SemanticVersion installed = h.context().package.version;
            std::vector<std::string> endpoints;
            {
                // The list is copied so that the lock is not held while the task waits on the
                // network.
                std::lock_guard<std::mutex> lock(*st.mu);
                endpoints = *st.endpoints;
            }
            rt::spawn_task([st, reply, endpoints, installed]() {
                auto r = check(endpoints, installed);
                if (!r) return reply->reject(r.error());
                // Null tells the page that there is no newer version; an update is answered as an
                // object.
                if (!r->update) return reply->resolve(nullptr);
                std::lock_guard<std::mutex> lock(*st.mu);
                const std::uint64_t rid = (*st.next)++;
                (*st.updates)[rid] = *r->update;
                Value info = std::move(r->info);
                info["rid"] = rid;
                HLOG(Info, kModule, "[updater] version {} is available", r->update->version);
                reply->resolve(std::move(info));
            });
            return true;
        }
        // False means that the command is not one of this plugin's; every handled command returns
        // true, even when its reply is a rejection.
        if (command != "download" && command != "install" && command != "download_and_install") return false;
        auto rid_value = rid_arg(call);
        if (!rid_value) {
            reply->reject(rid_value.error());
            return true;
        }
        const std::uint64_t rid = *rid_value;
        std::shared_ptr<IpcChannel> channel;  // install takes none
        // install transfers nothing, so it needs neither a progress channel nor the tie to the
        // document below.
        if (command != "install") {
            auto given = event_channel(h, call);
            if (!given) {
                reply->reject(given.error());
                return true;
            }
            channel = *given;
        }
        // Shared by the document's callback and the task. It exists before the tie, so a document
        // that goes away before the transfer starts is remembered and hold then refuses it.
        auto stop = std::make_shared<DownloadStop>();
        std::shared_ptr<void> tie;
        if (command != "install") {
            auto tied = tie_to_calling_document(call, [stop] { stop->stop(); });
            if (!tied) {
                reply->reject(tied.error());
                return true;
            }
            tie = std::move(*tied);
        }
        ShellHandle handle = h;
        // mutable because the task resets its captured tie. Until then the captured copy keeps the
        // tie alive, though the handler has returned.
        rt::spawn_task([st, reply, rid, command, channel, handle, stop, tie]() mutable {
            Update u;
            std::string pubkey;
            {
                std::lock_guard<std::mutex> lock(*st.mu);
                auto it = st.updates->find(rid);
                if (it == st.updates->end()) return reply->reject(fmt::format("no update with the resource id {}", rid));
                // Copied, because download runs without the lock and must not use a reference into
                // the shared map.
                u = it->second;
                pubkey = *st.pubkey;
            }
            if (command == "install") {
                if (u.file.empty()) return reply->reject("the update has not been downloaded");
                return reply->reject(cannot_install(u.file));
            }
            // The callback may capture by reference since download calls it only while running
            // here. A progress event that cannot be sent is ignored and does not end the download.
            auto path = download(handle, u, pubkey, [&](const Value& ev) {
                if (channel) (void)channel->send_json(ev);
            }, *stop);
            // The transfer is over, so the document's end no longer has anything to stop.
            tie.reset();
            if (!path) return reply->reject(path.error());
            {
                std::lock_guard<std::mutex> lock(*st.mu);
                // Looked up again by id, since the iterator from before belongs to a lock that was
                // released.
                if (auto it = st.updates->find(rid); it != st.updates->end()) it->second.file = *path;
            }
            if (command == "download") return reply->resolve(nullptr);
            // download_and_install has kept the verified package by now, but it still rejects,
            // with the path in the message; a later install with the same rid gives the same
            // answer.
            reply->reject(cannot_install(*path));
        });
        return true;
    };
    return p;
}

}  // namespace kelo::host::plugins
