// Checking a minisign signature with libsodium: the plain (Ed25519 over the
// file) and the pre-hashed form (Ed25519 over the file's BLAKE2b-512), and
// the global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::host::plugins::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public key text ("untrusted comment: ..." and the key line).
Result<PublicKey> parse_public_key(std::string_view text);
// The four-line signature text of a ".minisig" file.
Result<Signature> parse_signature(std::string_view text);

// Verifies `data` (the whole file) against the signature; the trusted
// comment must verify too. Returns the trusted comment.
Result<std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

}  // namespace kelo::host::plugins::minisign
