/*
 * Turns minisign key and signature text into fixed-size byte arrays, then checks data held in
 * memory against them. Both parsers split the text with lines_of and decode with decode_line,
 * whose exact length check keeps the later copies in bounds. verify takes the parsed structs,
 * compares the key ids first, then checks the signature of the data and last the one over
 * signature and comment. It returns the comment only after both checks pass.
 */
#include "host/plugins/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "support/base64.h"

namespace kelo::host::plugins::minisign {

namespace {

// The views point into text, so its buffer must outlive them. A final newline adds no empty line,
// but a blank line in between is kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

Result<std::string> decode_line(std::string_view line, std::size_t size, const char* what) {
    auto bytes = support::base64_decode(line);
    if (!bytes || bytes->size() != size) return err(std::string("the ") + what + " is not valid");
    return *bytes;
}

bool init_sodium() {
    // sodium_init gives 0 on first use, 1 when already initialised and -1 on failure; the static
    // keeps the first outcome, a failure included, for later calls.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0) return err("the public key is not valid");
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the copy offsets 2 and 10.
    auto raw = decode_line(lines[1], 42, "public key");
    if (!raw) return err(raw.error());
    if (raw->compare(0, 2, "Ed") != 0) return err("the public key is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0)
        return err("the signature is not a minisign signature");
    auto raw = decode_line(lines[1], 74, "signature");
    if (!raw) return err(raw.error());
    Signature sig;
    if (raw->compare(0, 2, "Ed") == 0) sig.prehashed = false;
    else if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
    else return err("the signature uses an unknown algorithm");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines[2].rfind(kTrusted, 0) != 0) return err("the signature has no trusted comment");
    // Stored without its prefix, because the global signature covers only the text after it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_line(lines[3], 64, "global signature");
    if (!global) return err(global.error());
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

Result<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
    if (!init_sodium()) return err("the signature check could not start");
    if (key.key_id != sig.key_id) return err("the signature was made with another key");
    int rc;
    if (sig.prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), key.key.data());
    }
    if (rc != 0) return err("the signature does not match the file");
    // The length is given explicitly, since signature bytes may be zero and would otherwise end
    // the string early.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return err("the trusted comment of the signature was changed");
    return sig.trusted_comment;
}

}  // namespace kelo::host::plugins::minisign
