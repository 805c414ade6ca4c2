// The stored sign-in token: kept sealed for the current user under
// "current_token"; only its length ever reaches a log record.
#include "credentials/protect.h"
#include "data_store/state.h"
#include "support/base64.h"
#include "support/log.h"
#include "support/utf8.h"

namespace kelo::state {

namespace {
constexpr const char* kTokenKey = "current_token";
// Tells sealed values from clear ones; what follows it is the base64 form of the bytes from
// protect().
constexpr const char* kMarker = "kelo-aead1:";
}  // namespace

// The length counts bytes: "abcd" becomes an ellipsis followed by "(len=4)".
std::string token_preview(const std::string& token) { return "\xE2\x80\xA6(len=" + std::to_string(token.size()) + ")"; }

// Sealing comes first, so a failure there leaves the stored value as it was. Base64 turns the
// arbitrary sealed bytes into plain text for the store.
Status store_token(const ShellHandle& h, const std::string& token) {
    auto sealed = credentials::protect(h, token);
    if (!sealed) return std::move(sealed).take_error();
    return kv_set(h, kTokenKey, kMarker + support::base64_encode(*sealed));
}

namespace {
// The token in the store, if one can be read; a value stored in clear text is
// sealed again.
std::optional<std::string> read_token(const ShellHandle& h) {
    auto v = kv_get(h, kTokenKey);
    // A store that cannot be read and a missing entry look the same to the caller.
    if (!v || !v->has_value()) return std::nullopt;
    const std::string& stored = **v;
    const std::string marker = kMarker;
    if (stored.compare(0, marker.size(), marker) != 0) {
        if (!stored.empty()) {
            // A failure to seal is only logged: the token is still returned, and the next read
            // tries again because the marker is still absent.
            if (auto s = store_token(h, stored); !s)
                KLOG(Warn, "credentials", "[credentials] failed to protect a token found in clear text: {}", s.error());
        }
        return stored;
    }
    auto bytes = support::base64_decode(stored.substr(marker.size()));
    if (!bytes) return std::nullopt;
    auto plain = credentials::unprotect(h, *bytes);
    // Bytes that are not valid UTF-8 are treated as no token.
    if (!plain || !utf8::is_valid(*plain)) return std::nullopt;
    return std::move(*plain);
}
}  // namespace

// Unlike read_token(), this passes store errors on, counts a clear-text value as false and does
// not rewrite it. A value that cannot be decoded or opened also gives false.
Result<bool> holds_sealed_token(const ShellHandle& h, const std::string& token) {
    auto v = kv_get(h, kTokenKey);
    if (!v) return std::move(v).take_error();
    if (!v->has_value()) return false;
    const std::string& stored = **v;
    const std::string marker = kMarker;
    if (stored.compare(0, marker.size(), marker) != 0) return false;
    auto bytes = support::base64_decode(stored.substr(marker.size()));
    if (!bytes) return false;
    auto plain = credentials::unprotect(h, *bytes);
    return plain && *plain == token;
}

// Missing, empty and unreadable tokens all give null, not an error.
Result<Value> get_stored_token(const ShellHandle& h) {
    auto token = read_token(h);
    if (!token || token->empty()) {
        KLOG(Info, "credentials", "[credentials] no stored token found");
        return Value(nullptr);
    }
    KLOG(Info, "credentials", "[credentials] stored token loaded, {}", token_preview(*token));
    return Value(std::move(*token));
}

// Unlike reading, a failed write is both logged and returned, so the caller learns that the token
// was not kept.
Result<Value> set_stored_token(const ShellHandle& h, const std::string& token) {
    if (auto s = store_token(h, token); !s) {
        KLOG(Warn, "credentials", "[credentials] failed to persist token: {}", s.error());
        return std::move(s).take_error();
    }
    KLOG(Info, "credentials", "[credentials] token persisted, {}", token_preview(token));
    return Value(nullptr);
}

// Removes the stored entry only; the key file stays and serves the next token.
Result<Value> clear_stored_token(const ShellHandle& h) {
    if (auto s = kv_delete(h, kTokenKey); !s) {
        KLOG(Warn, "credentials", "[credentials] failed to clear stored token: {}", s.error());
        return std::move(s).take_error();
    }
    KLOG(Info, "credentials", "[credentials] stored token cleared");
    return Value(nullptr);
}

}  // namespace kelo::state
