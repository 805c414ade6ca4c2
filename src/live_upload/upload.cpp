/*
 * Sends one local file, with a name and a bearer grant, as a multipart form through libcurl and
 * turns the reply into a result. upload_material opens and measures the file, checks the URL and
 * the grant, then builds the request and runs it on the calling thread. Meanwhile libcurl pulls
 * the body through BodyFeed::read, which draws on ProgressBody, and pushes the reply into
 * Reply::collect. Each callback leaves its reason for stopping in its own struct, which is read
 * once the transfer has ended. live_upload_material ties this to the shell's progress event and to
 * JSON.
 */
#include "live_upload/upload.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "agent_tools/agent_commands.h"
#include "support/cloexec_scope.h"
#include "support/curl_descriptors.h"
#include "support/log.h"

namespace kelo::live_upload {

namespace {

constexpr const char* kLogModule = "live_upload";

constexpr const char* kNotRegularUpload =
    "not a regular file: only a regular file's content is uploaded; devices, pipes and sockets are not";

// The free function is a template argument, so the owning pointers below carry no function pointer
// of their own; unique_ptr does not call it for null.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Easy = std::unique_ptr<CURL, Deleter<CURL, curl_easy_cleanup>>;
using Mime = std::unique_ptr<curl_mime, Deleter<curl_mime, curl_mime_free>>;
using Url = std::unique_ptr<CURLU, Deleter<CURLU, curl_url_cleanup>>;
using Headers = std::unique_ptr<curl_slist, Deleter<curl_slist, curl_slist_free_all>>;

// curl_free takes a void*, which does not match the char* signature Deleter asks for.
void free_curl_text(char* p) { curl_free(p); }
using CurlText = std::unique_ptr<char, Deleter<char, free_curl_text>>;

// Gives an empty string when the part is absent or cannot be read, so a caller comparing it with a
// scheme or host finds no match.
std::string url_part(CURLU* u, CURLUPart part) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return {};
    // Owns libcurl's text, which is freed after the copy below is made.
    CurlText text(out);
    return std::string(out);
}

// Decides from the text alone, without a name lookup: any name other than exactly "localhost"
// counts as not loopback.
bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // An IPv6 host stands in brackets in a URL, and inet_pton wants it without them: "[::1]"
    // becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        const std::string inner = host.substr(1, host.size() - 2);
        return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

// The HTTP client takes the URL and the file name as C strings, so a NUL
// would end them early: such a text is refused rather than sent cut short.
Status whole_text(const char* what, const std::string& text) {
    const auto nul = text.find('\0');
    if (nul == std::string::npos) return {};
    return err(fmt::format("nul byte found in the {} at position: {}", what, nul));
}

// The handle returned is the one the transfer later uses, so the check and the request work on the
// same parse and cannot disagree about the host.
Result<Url> parse_url(const std::string& url) {
    if (auto st = whole_text("URL", url); !st) return std::move(st).take_error();
    Url u(curl_url());
    if (!u) return err("out of memory");
    // With flags 0 no scheme is guessed: "example.com/x" is rejected rather than taken as http.
    if (const auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return err(fmt::format("URL rejected: {}", curl_url_strerror(rc)));
    return u;
}

Status check_parsed_url(CURLU* u) {
    const std::string scheme = url_part(u, CURLUPART_SCHEME);
    const std::string host = url_part(u, CURLUPART_HOST);
    if (scheme == "https") return {};
    if (scheme == "http" && is_loopback_host(host)) return {};
    if (scheme == "http")
        return err(fmt::format(
            "the grant is sent only over HTTPS, or over plain HTTP to a loopback address; refusing http://{}", host));
    return err(fmt::format("the grant is sent only over HTTPS, or over plain HTTP to a loopback address; refusing "
                           "the scheme {}",
                           scheme));
}

// A line break would end the header and begin another. The length 3 is spelled out because the set
// itself holds a NUL, which would otherwise cut it to two characters.
bool valid_header_value(const std::string& v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Hands the body's pieces to the HTTP client in whatever sizes it asks for.
struct BodyFeed {
    ProgressBody body;
    // A view into body's buffer; body.next() may overwrite those bytes, so it is called only once
    // this is empty.
    std::string_view pending;
    std::string error;  // why the body ended early

    // One piece can serve several calls: 65536 bytes asked for 16384 at a time last four calls
    // before next() runs again. Returning 0 tells libcurl that the body is over.
    static size_t read(char* out, size_t size, size_t count, void* arg) {
        auto* self = static_cast<BodyFeed*>(arg);
        const size_t room = size * count;
        while (self->pending.empty()) {
            auto piece = self->body.next();
            if (piece.kind == ProgressBody::Piece::Kind::Error) {
                // libcurl reports an abort only as such, so the reason is kept here for
                // upload_material.
                self->error = std::move(piece.error);
                return CURL_READFUNC_ABORT;
            }
            if (piece.kind == ProgressBody::Piece::Kind::End) return 0;
            self->pending = piece.data;
        }
        const size_t n = std::min(room, self->pending.size());
        std::memcpy(out, self->pending.data(), n);
        self->pending.remove_prefix(n);
        // The announced length is complete: the body's last step checks that
        // the file ends here and sends the last event.
        if (self->pending.empty() && self->body.sent() == self->total) {
            // This runs before the last n bytes are returned, so an abort withholds them and a
            // file that grew never arrives as a complete body. It cannot wait for another call,
            // since libcurl knows the length and need not ask again.
            auto end = self->body.next();
            if (end.kind == ProgressBody::Piece::Kind::Error) {
                self->error = std::move(end.error);
                return CURL_READFUNC_ABORT;
            }
        }
        return n;
    }
    // Must equal the length given to ProgressBody and to curl_mime_data_cb, or the closing check
    // above would not run at the last byte.
    std::uint64_t total = 0;
};

// The service's reply, kept up to the bound; a longer one ends the transfer.
struct Reply {
    std::string body;
    std::size_t max = 0;
    bool too_long = false;

    static size_t collect(char* data, size_t size, size_t count, void* arg) {
        auto* self = static_cast<Reply*>(arg);
        const size_t n = size * count;
        // body never exceeds max, so the subtraction cannot wrap. With max 10 and 8 bytes held, a
        // block of 3 is refused whole and a block of 2 still fits.
        if (n > self->max - self->body.size()) {
            self->too_long = true;
            return CURL_WRITEFUNC_ERROR;
        }
        self->body.append(data, n);
        return n;
    }
};

// libcurl's detailed message if it wrote one, otherwise the general text for the code.
std::string curl_text(CURLcode rc, const char* buffer) {
    return buffer[0] != '\0' ? std::string(buffer) : std::string(curl_easy_strerror(rc));
}

}  // namespace

// The URL checks of upload_material on their own, with no file opened and nothing sent.
Status check_grant_url(const std::string& url) {
    auto u = parse_url(url);
    if (!u) return std::move(u).take_error();
    return check_parsed_url(u->get());
}

// Runs the whole upload and blocks until it ends. The prefix of each error names the stage that
// failed, such as "open failed" or "bad response".
Result<UploadResult> upload_material(const EmitProgress& emit, const UploadRequest& req, const UploadLimits& limits) {
    struct Opened {
        file_ops::UniqueFd fd;
        std::uint64_t size = 0;
    };
    // Before anything is opened, logged or sent. (The grant, which may not
    // hold a line break either, is checked with the header below.)
    for (const auto& [what, text] : {std::pair{"name", &req.name}, std::pair{"URL", &req.url}})
        if (auto st = whole_text(what, *text); !st) return err(fmt::format("request failed: {}", st.error()));
    auto opened = file_ops::file_job<file_ops::UniqueFd>([path = req.path]() -> Result<file_ops::UniqueFd> {
        if (auto st = file_ops::check_path(path); !st) return std::move(st).take_error();
        return file_ops::open_regular_file(path, kNotRegularUpload);
    });
    if (!opened) return err(fmt::format("open failed: {}", opened.error()));
    const int raw_fd = opened->get();
    // Measured on the open descriptor rather than the path, so the size belongs to the file that
    // will be read even if the path is replaced meanwhile.
    auto size = file_ops::file_job<std::uint64_t>([raw_fd]() -> Result<std::uint64_t> {
        struct stat st {};
        if (::fstat(raw_fd, &st) != 0) return err(file_ops::os_error(errno));
        return static_cast<std::uint64_t>(st.st_size);
    });
    if (!size) return err(fmt::format("metadata failed: {}", size.error()));
    if (*size == 0) return err("file is empty");
    KLOG(Info, kLogModule, "[live-upload] start name={} bytes={} session={}", req.name, *size, req.session_id);

    // feed takes over the descriptor. libcurl keeps a pointer to feed, so it must stay in place
    // until the transfer is over.
    BodyFeed feed{ProgressBody(emit, req.session_id, req.path, std::move(*opened), *size), {}, {}, *size};

    support::curl::init_once();
    Easy easy(curl_easy_init());
    Mime mime(easy ? curl_mime_init(easy.get()) : nullptr);
    if (!easy || !mime) return err("client build failed: the HTTP client could not be initialised");

    auto url = parse_url(req.url);
    if (!url) return err(fmt::format("request failed: {}", url.error()));
    // The grant goes into a header only after this has passed.
    if (auto st = check_parsed_url(url->get()); !st) return err(fmt::format("request failed: {}", st.error()));
    if (!valid_header_value(req.grant)) return err("request failed: the grant is not a valid header value");
    // After the check above, plain http implies a loopback host.
    const bool plain_http = url_part(url->get(), CURLUPART_SCHEME) == "http";

    curl_mimepart* name_part = curl_mime_addpart(mime.get());
    curl_mime_name(name_part, "name");
    curl_mime_data(name_part, req.name.data(), req.name.size());
    curl_mimepart* file_part = curl_mime_addpart(mime.get());
    curl_mime_name(file_part, "file");
    curl_mime_filename(file_part, req.name.c_str());
    curl_mime_type(file_part, "application/octet-stream");
    // The size announced here is the length ProgressBody holds the file to.
    curl_mime_data_cb(file_part, static_cast<curl_off_t>(*size), &BodyFeed::read, nullptr, nullptr, &feed);

    Headers headers(curl_slist_append(nullptr, ("Authorization: Bearer " + req.grant).c_str()));
    // No "Expect: 100-continue" round trip before the body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    Reply response{{}, limits.max_reply_bytes, false};
    // Starts empty so that curl_text can tell whether libcurl wrote a message.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url->get());
    support::curl::cloexec_sockets(c);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the grant goes to the checked URL alone; a 302 ends as a
    // failure status below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms);
    // A grant for a loopback server never travels through a proxy in clear.
    if (plain_http) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Reply::collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc;
    {
        // What libcurl opens on this thread for the request is close-on-exec.
        support::CloexecScope scope;
        rc = curl_easy_perform(c);
    }
    long status = 0;
    // Read before rc is looked at: on a failed transfer, 0 means that no response had begun, which
    // separates "request failed" from "read response failed".
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
        // The callbacks' own reasons come first, because libcurl's text would say only that a
        // callback stopped the transfer.
        if (!feed.error.empty()) return err(fmt::format("request failed: {}", feed.error));
        if (response.too_long)
            return err(fmt::format("read response failed: the response is longer than {} bytes",
                                   limits.max_reply_bytes));
        if (status == 0) return err(fmt::format("request failed: {}", curl_text(rc, error_buffer)));
        return err(fmt::format("read response failed: {}", curl_text(rc, error_buffer)));
    }
    const char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    // The service may send no content type; the pointer is then null and an empty string is passed
    // on.
    const std::string text = decode_response_body(response.body, content_type != nullptr ? content_type : "");

    // Any status outside 200 to 299 is an error, with the detail taken from the reply's text.
    if (status < 200 || status > 299) {
        const std::string detail = failure_detail(text);
        KLOG(Warn, kLogModule, "[live-upload] failed status={} name={} message={}", status, req.name, detail);
        return err(fmt::format("{}: {}", status, detail));
    }
    // A 2xx status is not enough: a reply that cannot be read as a result is an error too.
    auto result = read_upload_result(text);
    if (!result) return err(fmt::format("bad response: {}", result.error()));
    KLOG(Info, kLogModule, "[live-upload] done material={} bytes={} mime={} dedup={}", result->material_id,
         result->bytes, result->mime, result->dedup);
    return result;
}

}  // namespace kelo::live_upload

namespace kelo::agent {

Result<Value> live_upload_material(const ShellHandle& h, const std::string& path, const std::string& url,
                                   const std::string& grant, const std::string& name, const std::string& session_id) {
    // The handle is captured by value, so the callback does not depend on the caller's reference.
    auto emit = [h](const Value& payload) { return h.emit_all(live_upload::kProgressEvent, payload); };
    // The request is filled by position: path, url, grant, name, session_id. All are strings, so a
    // swapped pair would still compile.
    auto result = live_upload::upload_material(emit, {path, url, grant, name, session_id});
    if (!result) return std::move(result).take_error();
    return result->to_json();
}

}  // namespace kelo::agent
