#pragma once
// Catalogue avatars: a catalogue avatar's idle clip (a motion-JPEG file) taken from the cache
// folder or downloaded over HTTPS, turned into a loop and installed as the bank avatar.
//
// Threads: the load blocks (files, the download, the decode): run it on the blocking pool.
// It takes the VcamShared locks one at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/net/http.hpp"
#include "engine/vcam/state.hpp"

namespace tolvera {

inline constexpr size_t kBankClipMaxBytes = 64u << 20;

struct BankAvatarRequest {
  std::string avatar_id;
  std::string variation;
  std::string url;
  std::optional<uint64_t> bytes;
  std::optional<uint32_t> fps;
};

// 1..64 ASCII letters, digits or "-"; a variation of "a" or "v" and "1".."3".
bool bank_avatar_id_valid(const std::string& avatar_id);
bool bank_variation_valid(const std::string& variation);

using HttpSend =
    std::function<std::expected<net::HttpResponse, net::HttpError>(const net::HttpRequest&)>;

// Errors: "invalid", "download", "decode". `cache_dir` is the application's cache folder (the
// clip goes in its "avatars" folder); none: no cache.
std::expected<VcamStatus, std::string> vcam_load_bank_avatar(
    VcamShared& shared, const BankAvatarRequest& request,
    const std::optional<std::filesystem::path>& cache_dir, const HttpSend& send = net::http_send);

// Installs the loop with its id, or clears both (a loop without frames counts as none).
void vcam_set_bank_avatar(VcamShared& shared, std::optional<std::shared_ptr<const AvatarLoop>> loop,
                          std::optional<std::string> id);

}  // namespace tolvera
