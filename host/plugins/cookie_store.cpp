#include "host/plugins/cookie_store.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "file_ops/file_frame.h"
#include "host/plugins/http_transfer.h"
#include "support/curl_descriptors.h"
#include "support/log.h"

namespace kelo::host::plugins::http {

namespace {

constexpr const char* kModule = "cors_fetch";
constexpr std::string_view kFileHead = "# Netscape HTTP Cookie File\n";

// A cookie line: domain, subdomains, path, secure, expiry, name, value,
// separated by tabs. Its expiry, or none when the line is not one.
std::optional<long long> cookie_expiry(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (fields.size() != 7 || fields[0].empty() || fields[5].empty()) return std::nullopt;
    const std::string expiry(fields[4]);
    char* end = nullptr;
    const long long at = std::strtoll(expiry.c_str(), &end, 10);
    if (expiry.empty() || *end != '\0') return std::nullopt;
    return at;
}

}  // namespace

CookieStore::CookieStore(std::string path) : path_(std::move(path)) {
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
                          static_cast<CookieStore*>(self)->locks_[data].lock();
                      });
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
        static_cast<CookieStore*>(self)->locks_[data].unlock();
    });
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
}

CookieStore::~CookieStore() { curl_share_cleanup(share_); }

std::shared_ptr<CookieStore> CookieStore::open(std::string path) {
    support::curl::init_once();
    std::shared_ptr<CookieStore> store(new CookieStore(std::move(path)));
    store->load();
    return store;
}

void CookieStore::attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    // An empty file name switches the cookie engine on without a file of its own.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
}

void CookieStore::load() {
    // A store is a few KiB; past the bound only its whole lines up to the
    // bound are read, as with a store cut short.
    constexpr std::uint64_t kMaxStoreBytes = 16u << 20;
    auto text = file_ops::read_regular_file(path_, kMaxStoreBytes);
    if (!text) return;  // no store yet
    if (text->size() > kMaxStoreBytes) text->resize(kMaxStoreBytes);
    CURL* easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    const long long now = static_cast<long long>(std::time(nullptr));
    std::size_t kept = 0, start = 0;
    std::string on_disk;  // the file's cookie lines: what a save compares with
    // Only whole lines: the part after the last line feed was cut short.
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text->substr(start, end - start);
        const bool http_only = line.rfind("#HttpOnly_", 0) == 0;
        if (line.empty() || (line[0] == '#' && !http_only)) continue;
        on_disk += line + "\n";
        const auto expiry = cookie_expiry(line);
        if (!expiry || *expiry <= now) continue;  // not a cookie line, a session cookie or expired
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
        ++kept;
    }
    curl_easy_cleanup(easy);
    written_ = std::move(on_disk);
    if (start < text->size()) HLOG(Warn, kModule, "[fetch] the cookie store {} ends in a part of a line", path_);
    HLOG(Info, kModule, "[fetch] {} cookies read from {}", kept, path_);
}

std::string CookieStore::persistent_text() {
    CURL* easy = curl_easy_init();
    if (!easy) return written_;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_slist* list = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
    const long long now = static_cast<long long>(std::time(nullptr));
    std::string out;
    for (curl_slist* item = list; item; item = item->next) {
        const std::string_view line(item->data);
        const auto expiry = cookie_expiry(line);
        if (!expiry || *expiry <= now) continue;  // session cookies stay in memory
        out.append(line).push_back('\n');
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return out;
}

Status CookieStore::save() {
    std::lock_guard<std::mutex> lock(save_mu_);
    std::string text = persistent_text();
    if (text == written_) return {};
    const auto folder = path_.substr(0, path_.rfind('/'));
    if (auto st = file_ops::create_folders(folder); !st) return st;
    if (auto st = file_ops::replace_private_file(path_, std::string(kFileHead) + text); !st) {
        HLOG(Warn, kModule, "[fetch] cannot write the cookie store {}: {}", path_, st.error());
        return st;
    }
    written_ = std::move(text);
    return {};
}

}  // namespace kelo::host::plugins::http
