// The fetch bridge's cookies: one libcurl cookie engine shared by all of the
// bridge's transfers (locked for their threads), kept on disk in the
// Netscape cookie-file form. Cookies with an expiry are written; session
// cookies live for the run only. The file is replaced whole (0600, a new
// file renamed over the old), and a file cut short is read up to its last
// whole line. Cookie values are never logged.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "support/result.h"

namespace kelo::host::plugins::http {

class CookieStore {
public:
    // The store kept in `path` (missing: empty). Reads what the file holds.
    static std::shared_ptr<CookieStore> open(std::string path);
    ~CookieStore();
    CookieStore(const CookieStore&) = delete;
    CookieStore& operator=(const CookieStore&) = delete;

    // Lets a transfer send and keep the store's cookies.
    void attach(CURL* easy);
    // Writes the store when what it keeps on disk has changed.
    Status save();
    const std::string& path() const { return path_; }

private:
    explicit CookieStore(std::string path);
    void load();
    // The persistent cookies as the file holds them ("" when there are none).
    std::string persistent_text();

    std::string path_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // one per kind of data curl locks
    std::mutex save_mu_;
    std::string written_;  // what the file holds, as last read or written
};

}  // namespace kelo::host::plugins::http
