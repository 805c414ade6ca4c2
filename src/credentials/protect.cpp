/*
 * Seals and opens small strings with AES-256-GCM under a key file that belongs to the current
 * user. protect() and unprotect() both get the key through load_key(), but only protect() may
 * cause one to be created. The sealed form is the nonce, the cipher text and the tag in a row, and
 * both sides must agree on those lengths and on the extra authenticated text. Failures come back
 * as errors that begin with the same phrase.
 */
#include "credentials/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "data_store/store.h"

namespace kelo::credentials {

namespace fs = std::filesystem;

namespace {

// Sealing adds 12 + 16 = 28 bytes to the text. A change to these lengths or to kAad makes data
// sealed earlier impossible to open.
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Authenticated along with the cipher text but not stored in it, so both sides must supply the
// same bytes; sizeof - 1 leaves out the terminator.
constexpr const char kAad[] = "kelo current_token v1";

Error os_fail(const char* what, int code) {
    return err(fmt::format("data protection failed: {}: {}", what, state::os_error_text(code)));
}

// Closes the descriptor on each way out of the scope. It must not be copied, or two owners would
// close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads an existing key file; none when it does not exist. Opened without
// waiting and never through a link at its name: a pipe put there opens at
// once and is refused with anything else that is not a regular file.
Result<std::optional<std::string>> read_key(const fs::path& path) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f.fd < 0) {
        // Only a missing file counts as "no key yet"; other failures stop the caller instead of
        // leading it to create one.
        if (errno == ENOENT) return std::optional<std::string>();
        return os_fail("cannot open the key file", errno);
    }
    struct stat st {};
    // The checks look at the opened descriptor rather than the name, so they hold for the very
    // file that is read below.
    if (::fstat(f.fd, &st) != 0) return os_fail("cannot inspect the key file", errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return err("data protection failed: the key file is not a regular file of this user");
    // Mode 0644 & 077 leaves 044, so the file is cut back to 0600 before its key is used.
    if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0600) != 0) return os_fail("cannot restrict the key file", errno);
    if (st.st_size != static_cast<off_t>(kKeyLen)) return err("data protection failed: the key file is damaged");
    std::string key(kKeyLen, '\0');
    std::size_t got = 0;
    // read() may deliver less than asked or be interrupted. An end of file before 32 bytes means
    // the file shrank after the size check.
    while (got < kKeyLen) {
        const ssize_t n = ::read(f.fd, key.data() + got, kKeyLen - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err("data protection failed: the key file is damaged");
        got += static_cast<std::size_t>(n);
    }
    return std::optional<std::string>(std::move(key));
}

// Creates the key file once; a concurrent creator's key wins.
Result<std::string> create_key(const fs::path& path) {
    std::string key(kKeyLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(kKeyLen)) != 1)
        return err("data protection failed: no random bytes for a key");
    // The key is written in full under a temporary name and only then linked to its real one, so
    // another process cannot read half a key.
    const fs::path tmp = path.string() + fmt::format(".{}.tmp", ::getpid());
    {
        Fd f;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd < 0) return os_fail("cannot create the key file", errno);
        std::size_t put = 0;
        while (put < kKeyLen) {
            const ssize_t n = ::write(f.fd, key.data() + put, kKeyLen - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // unlink() may change errno, so the cause is saved first.
                const int e = errno;
                ::unlink(tmp.c_str());
                return os_fail("cannot write the key file", e);
            }
            put += static_cast<std::size_t>(n);
        }
        // The bytes are flushed before the real name exists, so that data is not sealed under a
        // key still waiting to be written.
        if (::fsync(f.fd) != 0) {
            const int e = errno;
            ::unlink(tmp.c_str());
            return os_fail("cannot write the key file", e);
        }
    }
    // link() fails with EEXIST when the name is taken, whereas rename() would replace the other
    // creator's key and make data sealed with it unreadable.
    const int rc = ::link(tmp.c_str(), path.c_str());
    const int e = errno;
    ::unlink(tmp.c_str());
    // The process that lost the race drops its own key and returns the one on disk, so both seal
    // with the same key.
    if (rc != 0) {
        if (e != EEXIST) return os_fail("cannot create the key file", e);
        auto theirs = read_key(path);
        if (!theirs) return std::move(theirs).take_error();
        if (!theirs->has_value()) return err("data protection failed: the key file vanished");
        return std::move(**theirs);
    }
    return key;
}

Result<std::string> load_key(const host::ShellHandle& h, bool create) {
    auto path = key_file_path(h);
    if (!path) return std::move(path).take_error();
    if (auto s = state::make_private_dir(path->parent_path()); !s)
        return err("data protection failed: cannot create the key folder: " + s.error());
    auto existing = read_key(*path);
    if (!existing) return std::move(existing).take_error();
    if (existing->has_value()) return std::move(**existing);
    // When opening, a new key would be useless, because it cannot match the one the data was
    // sealed with.
    if (!create) return err("data protection failed: no key on this device");
    return create_key(*path);
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// A relative XDG_DATA_HOME is ignored like an empty one, and HOME decides: "/home/u" leads to a
// folder below "/home/u/.local/share".
Result<fs::path> key_file_path(const host::ShellHandle& h) {
    fs::path base;
    if (auto x = h.env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
        base = *x;
    } else if (auto home = h.env("HOME"); home && !home->empty()) {
        base = fs::path(*home) / ".local" / "share";
    } else {
        return err("data protection failed: unknown path");
    }
    return base / "ai.velnor.kelo-agent" / "keys" / "token.key";
}

Result<std::string> protect(const host::ShellHandle& h, const std::string& plain) {
    auto key = load_key(h, true);
    if (!key) return std::move(key).take_error();
    // For 100 bytes of text the buffer has 128: nonce at 0 to 11, cipher text at 12 to 111, tag at
    // 112 to 127.
    std::string out(kNonceLen + plain.size() + kTagLen, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // Each call needs a fresh nonce: GCM loses both secrecy and authenticity when one is repeated
    // under the same key.
    if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1) return err("data protection failed: no random bytes");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* ct = nonce + kNonceLen;
    // The order matters: the cipher is chosen before the nonce length, and the length is set
    // before key and nonce go in. A null output marks the extra text as authenticated only. The
    // tag can be fetched only after the final step.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad), sizeof(kAad) - 1) != 1 ||
        (!plain.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), ct + plain.size()) != 1)
        return err("data protection failed: encryption error");
    OPENSSL_cleanse(key->data(), key->size());
    return out;
}

Result<std::string> unprotect(const host::ShellHandle& h, const std::string& sealed) {
    // Exactly 28 bytes is valid and stands for an empty text; the check also keeps the subtraction
    // for n from wrapping below zero.
    if (sealed.size() < kNonceLen + kTagLen) return err("data protection failed: the sealed data is too short");
    auto key = load_key(h, false);
    if (!key) return std::move(key).take_error();
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t n = sealed.size() - kNonceLen - kTagLen;
    const auto* ct = nonce + kNonceLen;
    std::string tag = sealed.substr(kNonceLen + n);
    std::string plain(n, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The final call needs an output pointer, though GCM has no bytes left to write at that point.
    unsigned char sink[16];
    // The update call already writes to plain, but nothing there may be used until the final call
    // has matched the tag.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad), sizeof(kAad) - 1) == 1 &&
        (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                     static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), sink, &len) == 1;
    // The key copy is wiped before the result is examined, so both returns below leave it cleared.
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        // A failed tag check can leave decrypted but unverified bytes in plain, so they are wiped
        // as well.
        OPENSSL_cleanse(plain.data(), plain.size());
        return err("data protection failed: the data cannot be opened with this user's key");
    }
    return plain;
}


}  // namespace kelo::credentials
