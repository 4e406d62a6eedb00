#include "engine/vcam/catalogue.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam";
constexpr std::chrono::seconds kDownloadTimeout{90};

std::optional<std::vector<uint8_t>> read_trusted_cache(const std::filesystem::path& file,
                                                       std::optional<uint64_t> expected) {
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec || !expected || size == 0 || size != *expected) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    return std::nullopt;
  }
  return bytes;
}

std::expected<std::vector<uint8_t>, std::string> download(const std::string& url,
                                                          const HttpSend& send) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return std::unexpected(std::string("invalid"));
  }
  net::HttpRequest request;
  request.url = url;
  request.timeout = kDownloadTimeout;
  request.max_body = kBankClipMaxBytes;
  net::http_trust_from_env(request);
  auto response = send(request);
  if (!response || response->status < 200 || response->status > 299 || response->body.empty() ||
      response->body.size() > kBankClipMaxBytes) {
    return std::unexpected(std::string("download"));
  }
  return std::vector<uint8_t>(response->body.begin(), response->body.end());
}

// Replaces the file whole, so a clip is never taken from half a file.
void write_cache(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path temp = file;
  temp += ".part";
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      const int err = errno;
      out.close();
      std::filesystem::remove(temp, ec);
      log::warn(kLog, "[vcam] avatar cache: cannot write {}: {}", file.string(),
                err != 0 ? std::generic_category().message(err) : std::string("write failed"));
      return;
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    const std::string why = ec.message();
    std::filesystem::remove(temp, ec);
    log::warn(kLog, "[vcam] avatar cache: cannot replace {}: {}", file.string(), why);
  }
}

bool already_loaded(VcamShared& shared, const std::string& id) {
  bool same = shared.bank_avatar_id.with([&](const auto& stored) { return stored == id; });
  return same && shared.bank_avatar.with([](const auto& loop) { return loop.has_value(); });
}

}  // namespace

bool bank_avatar_id_valid(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool bank_variation_valid(const std::string& v) {
  return v.size() == 2 && (v[0] == 'a' || v[0] == 'v') && v[1] >= '1' && v[1] <= '3';
}

std::expected<VcamStatus, std::string> vcam_load_bank_avatar(
    VcamShared& shared, const BankAvatarRequest& request,
    const std::optional<std::filesystem::path>& cache_dir, const HttpSend& send) {
  if (!bank_avatar_id_valid(request.avatar_id) || !bank_variation_valid(request.variation)) {
    return std::unexpected(std::string("invalid"));
  }
  std::string id = request.avatar_id + "/" + request.variation;
  if (already_loaded(shared, id)) return vcam_status_snapshot(shared);
  std::optional<std::filesystem::path> file;
  if (cache_dir)
    file = *cache_dir / "avatars" / (request.avatar_id + "-" + request.variation + ".mjpg");
  std::optional<std::vector<uint8_t>> bytes;
  if (file) bytes = read_trusted_cache(*file, request.bytes);
  bool from_cache = bytes.has_value();
  if (!bytes) {
    auto downloaded = download(request.url, send);
    if (!downloaded) return std::unexpected(downloaded.error());
    bytes = std::move(*downloaded);
  }
  std::optional<std::vector<uint8_t>> cache_copy;
  if (!from_cache && file) cache_copy = *bytes;
  auto loop = avatar_loop_decode_task(std::move(*bytes), request.fps);
  if (!loop) {
    std::error_code ec;
    if (from_cache) std::filesystem::remove(*file, ec);
    return std::unexpected(std::string("decode"));
  }
  if (cache_copy) write_cache(*file, *cache_copy);
  const AvatarLoop& l = **loop;
  log::info(kLog, "[vcam] bank avatar loop: {} frames at {} fps, {} KB{}", l.frames.size(), l.fps,
            (l.bytes.size() + 16 * l.frames.size()) / 1024, from_cache ? " (cache)" : "");
  vcam_set_bank_avatar(shared, std::move(*loop), id);
  return vcam_status_snapshot(shared);
}

void vcam_set_bank_avatar(VcamShared& shared, std::optional<std::shared_ptr<const AvatarLoop>> loop,
                          std::optional<std::string> id) {
  if (!loop || !*loop || (*loop)->frames.empty()) {
    loop.reset();
    id.reset();
  }
  bool ready = loop.has_value();
  shared.bank_avatar.with([&](auto& slot) { slot = std::move(loop); });
  shared.generation.fetch_add(1);
  shared.bank_avatar_id.with([&](auto& slot) { slot = id; });
  vcam_update_status(shared, [&](VcamStatus& status) {
    status.bank_ready = ready;
    status.bank_avatar = id;
  });
  vcam_face_link_sync(shared);
}

}  // namespace tolvera
