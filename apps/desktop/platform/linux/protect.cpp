// Data protection on Linux: AES-256-GCM under a random per-user key kept in a 0600 file in
// the store folder. This is file-permission strength: anyone who can read the user's
// files (the user's own processes, root, a copied home folder) can open the values. It keeps
// secrets out of plain sight in the store files, as the Windows data-protection API does for
// the user's scope, but it is no defence against the user's own account.

#include "platform/protect.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/base64.hpp"
#include "private_file.hpp"

namespace tolvera::platform {
namespace {

constexpr const char* kKeyFileName = "protect.key";
constexpr std::string_view kVersion = "v1";
// Binds every ciphertext to this form, so data of another format cannot be passed off as it.
constexpr std::string_view kAad = "tolvera-protect-v1";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Zeroes the key material when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::expected<void, std::string> parse_key(const std::filesystem::path& file, std::string_view text,
                                           Key& key) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto raw = base64_decode(text);
  if (!raw || raw->size() != kKeyBytes) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return std::unexpected(fmt::format("the protection key file {} is damaged", file.string()));
  }
  std::copy(raw->begin(), raw->end(), key.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return {};
}

// The user's key. With `create`, a missing key file is made; a present one is never
// replaced, even when damaged, because that would lose every value protected under it.
std::expected<void, std::string> load_key(const StoreFolder& folder, bool create, Key& key) {
  auto file = folder.resolve(kKeyFileName);
  if (!file) {
    return std::unexpected(
        std::string("cannot determine the configuration folder for the protection key"));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The key file holds one line of base64; anything much larger is not a key.
    auto text = detail::read_file(*file, 4096);
    if (text) {
      auto parsed = parse_key(*file, *text, key);
      OPENSSL_cleanse(text->data(), text->size());
      return parsed;
    }
    if (text.error().kind != detail::ReadFailure::Missing)
      return std::unexpected(text.error().text);
    if (!create) {
      return std::unexpected(fmt::format(
          "no protection key at {}; the value was protected elsewhere", file->string()));
    }
    Key fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
      return std::unexpected(std::string("cannot generate a protection key"));
    std::string encoded = base64_encode(fresh.data(), fresh.size()) + "\n";
    auto written = detail::write_private_file(*file, encoded, detail::WriteMode::CreateNew);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!written) {
      OPENSSL_cleanse(fresh.data(), fresh.size());
      return std::unexpected(written.error());
    }
    if (!written->existed) {
      key = fresh;
      OPENSSL_cleanse(fresh.data(), fresh.size());
      return {};
    }
    // Another process made the key first: use theirs.
    OPENSSL_cleanse(fresh.data(), fresh.size());
  }
  return std::unexpected(fmt::format("cannot read the protection key {}", file->string()));
}

std::expected<nlohmann::json, std::string> protect_text(const StoreFolder& folder,
                                                        std::string_view plain) {
  KeyHolder k;
  if (auto loaded = load_key(folder, /*create=*/true, k.key); !loaded)
    return std::unexpected(loaded.error());

  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1)
    return std::unexpected(std::string("cannot generate a nonce"));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), out) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &len,
                           reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                           out + kNonceBytes + plain.size()) == 1;
  if (!ok) {
    OPENSSL_cleanse(blob.data(), blob.size());
    return std::unexpected(std::string("encryption failed"));
  }
  nlohmann::json form = nlohmann::json::object();
  form["protected"] = kVersion;
  form["data"] = base64_encode(out, blob.size());
  return form;
}

}  // namespace

bool is_protected_form(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto p = value.find("protected");
  auto d = value.find("data");
  return p != value.end() && p->is_string() && d != value.end() && d->is_string();
}

namespace {

std::expected<std::string, std::string> unprotect_text(const StoreFolder& folder,
                                                       const nlohmann::json& value) {
  if (!is_protected_form(value)) return std::unexpected(std::string("not a protected value"));
  const auto& version = value["protected"].get_ref<const std::string&>();
  if (version != kVersion)
    return std::unexpected(fmt::format("unsupported protected form \"{}\"", version));

  const std::string kDamaged =
      "the protected value cannot be opened: it is damaged or was protected for another user "
      "or machine";
  auto blob = base64_decode(value["data"].get_ref<const std::string&>());
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return std::unexpected(kDamaged);

  KeyHolder k;
  if (auto loaded = load_key(folder, /*create=*/false, k.key); !loaded)
    return std::unexpected(loaded.error());

  auto* in = reinterpret_cast<unsigned char*>(blob->data());
  const size_t text_size = blob->size() - kNonceBytes - kTagBytes;
  std::string plain(text_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kAad.data()),
                              static_cast<int>(kAad.size())) == 1;
  if (ok && text_size > 0) {
    ok =
        EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceBytes, static_cast<int>(text_size)) == 1;
  }
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                           in + kNonceBytes + text_size) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out + text_size, &len) == 1;
  if (!ok) {
    // Nothing of an unauthenticated decryption leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(kDamaged);
  }
  return plain;
}

class FolderProtection final : public Protection {
 public:
  explicit FolderProtection(std::shared_ptr<const StoreFolder> folder)
      : folder_(std::move(folder)) {}
  std::expected<nlohmann::json, std::string> protect(std::string_view plain) const override {
    return protect_text(*folder_, plain);
  }
  std::expected<std::string, std::string> unprotect(const nlohmann::json& value) const override {
    return unprotect_text(*folder_, value);
  }

 private:
  std::shared_ptr<const StoreFolder> folder_;
};

}  // namespace

std::shared_ptr<Protection> folder_protection(std::shared_ptr<const StoreFolder> folder) {
  return std::make_shared<FolderProtection>(std::move(folder));
}

}  // namespace tolvera::platform
