#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base64.hpp"

namespace tolvera {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::string> decode(std::string_view line, size_t size) {
  auto bytes = platform::base64_decode(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const MinisignKey& key, const uint8_t* sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const uint8_t*>(message.data()),
                          message.size()) == 1;
}

// What the file signature covers: the whole file ("Ed") or its BLAKE2b-512 digest ("ED").
std::optional<std::string> signed_message(const std::filesystem::path& path, bool prehashed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string whole;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (prehashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1))
    return std::nullopt;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    if (!prehashed)
      whole.append(buffer.data(), got);
    else if (EVP_DigestUpdate(ctx.get(), buffer.data(), got) != 1)
      return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  if (!prehashed) return whole;
  std::string digest(64, '\0');
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(digest.data()), &size) != 1 ||
      size != 64)
    return std::nullopt;
  return digest;
}

constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignKey, std::string> minisign_read_key(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty()) return std::unexpected(std::string("empty public key"));
  auto bytes = decode(lines.back(), 42);
  if (!bytes || bytes->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("not a minisign public key"));
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.keyId.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<std::string, std::string> minisign_verify_file(const MinisignKey& key,
                                                             std::string_view signature,
                                                             const std::filesystem::path& path) {
  std::vector<std::string_view> lines = split_lines(signature);
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("malformed signature"));
  auto sig = decode(lines[1], 74);
  auto global = decode(lines[3], 64);
  if (!sig || !global) return std::unexpected(std::string("malformed signature"));
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(std::string("unknown signature algorithm"));
  if (std::memcmp(key.keyId.data(), sig->data() + 2, key.keyId.size()) != 0)
    return std::unexpected(std::string("signed with another key"));
  const auto* file_sig = reinterpret_cast<const uint8_t*>(sig->data() + 10);
  auto message = signed_message(path, algorithm == "ED");
  if (!message) return std::unexpected(std::string("the file cannot be read"));
  if (!ed25519_verify(key, file_sig, *message))
    return std::unexpected(std::string("the file's signature does not match"));
  // The global signature binds the trusted comment to the file's signature.
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  std::string bound(sig->data() + 10, 64);
  bound.append(trusted);
  if (!ed25519_verify(key, reinterpret_cast<const uint8_t*>(global->data()), bound))
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return std::string(trusted);
}

}  // namespace tolvera
