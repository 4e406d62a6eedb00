#pragma once
// Signatures in the minisign format: Ed25519 over the file itself ("Ed") or over its
// BLAKE2b-512 digest ("ED"), plus the global signature that binds the trusted comment.
// Pure functions over OpenSSL; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvera {

struct MinisignKey {
  std::array<uint8_t, 8> keyId{};
  std::array<uint8_t, 32> key{};
};

// A public-key file's text (comment line, key line), or the bare key line.
std::expected<MinisignKey, std::string> minisign_read_key(std::string_view text);

// Checks the signature file's text against the file at `path`, which is read in pieces for
// "ED" and whole for "Ed". Any mismatch (key id, signature, trusted comment, form) fails;
// success answers the trusted comment, which the global signature vouches for.
std::expected<std::string, std::string> minisign_verify_file(const MinisignKey& key,
                                                             std::string_view signature,
                                                             const std::filesystem::path& path);

}  // namespace tolvera
