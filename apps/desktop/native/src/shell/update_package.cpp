// An update's package: downloaded into a private folder beside the program, verified, then
// unpacked there and swapped in for the program's folder. Nothing of the package is opened as
// an archive before its signature verified; a crash at any point leaves a complete program.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/rand.h>

#include <charconv>
#include <fstream>
#include <memory>

#include "engine/net/http.hpp"
#include "platform/base64.hpp"
#include "platform/log.hpp"
#include "platform/program_files.hpp"
#include "shell/minisign.hpp"
#include "shell/updater.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::updater";
constexpr std::string_view kSignatureFailed = "The signature verification failed";
// Unpacked files together may not pass this many times the package's size (a tar of the
// program compresses about threefold; far more means an archive built to fill the disk).
constexpr uint64_t kMaxUnpackRatio = 64;

// "+123" or "123"; anything else is no size.
std::optional<uint64_t> plain_length(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string work_folder_prefix(const fs::path& program_dir) {
  return fmt::format(".{}.update-", program_dir.filename().string());
}

// Work folders an install left when its process ended midway (a crash, a power cut): the
// package, or after the swap the whole old program, would stay on the disk for good.
void remove_stale_work_folders(const fs::path& program_dir) {
  const std::string prefix = work_folder_prefix(program_dir);
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(program_dir.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view suffix =
        std::string_view(name).substr(std::min(name.size(), prefix.size()));
    if (name.starts_with(prefix) && suffix.size() == 16 &&
        suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
        entry.is_directory(ec) && !entry.is_symlink(ec))
      stale.push_back(entry.path());
  }
  for (const fs::path& path : stale) {
    fs::remove_all(path, ec);
    log::info(kLogTarget, "updater: removed {} left by an interrupted install", path.string());
  }
}

// A folder only this process uses, beside the program's folder (the same file system, so the
// swap is one rename).
std::expected<fs::path, std::string> make_work_folder(const fs::path& program_dir) {
  uint8_t random[8];
  if (RAND_bytes(random, sizeof random) != 1) return std::unexpected(std::string("no random"));
  std::string name = work_folder_prefix(program_dir);
  for (uint8_t b : random) name += fmt::format("{:02x}", b);
  fs::path work = program_dir.parent_path() / name;
  std::error_code ec;
  if (!fs::create_directory(work, ec) || ec)
    return std::unexpected("cannot create " + work.string() + ": " + ec.message());
  fs::permissions(work, fs::perms::owner_all, ec);
  return work;
}

std::expected<void, std::string> download(const UpdaterSetup& setup, const FoundUpdate& update,
                                          const fs::path& file, const InstallProgress& progress) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot write " + file.string());
  net::HttpRequest request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = std::chrono::minutes(30);
  net::http_trust_from_env(request);
  std::optional<uint64_t> total;
  uint64_t received = 0;
  std::string refusal;
  net::HttpStreamHandler handler;
  handler.on_start = [&](long status, std::optional<std::string> length) {
    if (status < 200 || status > 299) {
      refusal = fmt::format("Download request failed with status: {}", status);
      return false;
    }
    total = plain_length(length);
    if (total && *total > setup.maxPackage) {
      refusal = "the update package is too large";
      return false;
    }
    return true;
  };
  handler.on_data = [&](std::string_view piece) {
    received += piece.size();
    if (received > setup.maxPackage) {
      refusal = "the update package is too large";
      return false;
    }
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) {
      refusal = "cannot write " + file.string();
      return false;
    }
    if (progress.onChunk) progress.onChunk(piece.size(), total);
    return true;
  };
  auto status = net::http_stream(request, handler);
  if (!refusal.empty()) return std::unexpected(refusal);
  if (!status) return std::unexpected(status.error().text);
  out.close();
  if (!out) return std::unexpected("cannot write " + file.string());
  return {};
}

// The release's version from the signature's trusted comment: one field "version:X.Y.Z"
// among its blank- or tab-separated fields (beside minisign's own "timestamp:" and "file:").
std::optional<std::string> signed_version(std::string_view trusted) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  while (!trusted.empty()) {
    const size_t end = trusted.find_first_of(" \t");
    const std::string_view field = trusted.substr(0, end);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;
      std::string_view value = field.substr(kField.size());
      if (value.starts_with('v')) value.remove_prefix(1);
      found = std::string(value);
    }
    if (end == std::string_view::npos) break;
    trusted.remove_prefix(end + 1);
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

std::expected<void, std::string> verify(const UpdaterSetup& setup, const FoundUpdate& update,
                                        const fs::path& file) {
  auto key_file = platform::base64_decode(setup.config.pubkey);
  auto key = key_file ? minisign_read_key(*key_file) : std::unexpected(std::string("not base64"));
  if (!key) {
    log::error(kLogTarget, "updater: the configured public key is unusable: {}", key.error());
    return std::unexpected(std::string(kSignatureFailed));
  }
  auto checked = minisign_verify_file(*key, update.signature, file);
  if (!checked) {
    log::warn(kLogTarget, "updater: package {} refused: {}", update.version, checked.error());
    return std::unexpected(std::string(kSignatureFailed));
  }
  // The manifest's version is not signed: only the signed one may say what gets installed, or
  // an older signed release could be served as a newer one.
  auto version = signed_version(*checked);
  std::string why;
  if (!version)
    why = "its signature names no version";
  else if (*version != update.version)
    why = fmt::format("its signature is for version {}", *version);
  else if (!version_newer(*version, setup.version))
    why = fmt::format("it is not newer than the running {}", setup.version);
  if (!why.empty()) {
    log::warn(kLogTarget, "updater: package {} refused: {}", update.version, why);
    return std::unexpected(std::string(kSignatureFailed));
  }
  return {};
}

// The entry's path below the folder, or none when it would leave it.
std::optional<fs::path> safe_relative(std::string_view name) {
  fs::path path = fs::path(name).lexically_normal();
  if (path.empty() || path.is_absolute()) return std::nullopt;
  for (const fs::path& part : path)
    if (part == "..") return std::nullopt;
  if (path == ".") return fs::path();
  return path;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::expected<void, std::string> unpack_entry(archive* a, archive_entry* entry,
                                              const fs::path& into, uint64_t& budget) {
  const char* name = archive_entry_pathname(entry);
  auto relative = name ? safe_relative(name) : std::nullopt;
  if (!relative) return std::unexpected(fmt::format("unsafe entry {}", name ? name : "?"));
  const fs::path target = into / *relative;
  std::error_code ec;
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFDIR) {
    fs::create_directories(target, ec);
    if (ec) return std::unexpected("cannot create " + target.string());
    return {};
  }
  if (type != AE_IFREG || archive_entry_hardlink(entry))
    return std::unexpected(fmt::format("entry {} is not a plain file", name));
  fs::create_directories(target.parent_path(), ec);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("cannot write " + target.string());
  char buffer[1 << 16];
  for (;;) {
    la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got < 0) return std::unexpected(std::string(archive_error_string(a)));
    if (got == 0) break;
    if (static_cast<uint64_t>(got) > budget)
      return std::unexpected(std::string("unpacks too large"));
    budget -= static_cast<uint64_t>(got);
    out.write(buffer, got);
  }
  out.close();
  if (!out) return std::unexpected("cannot write " + target.string());
  // The owner's execute bit decides the others'; nothing is writable by others.
  const bool exec = (archive_entry_perm(entry) & 0100) != 0;
  fs::permissions(target,
                  exec ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec
                       : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read,
                  ec);
  return {};
}

std::expected<void, std::string> unpack(const fs::path& package, const fs::path& into) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get())));
  std::error_code ec;
  uint64_t budget = fs::file_size(package, ec) * kMaxUnpackRatio;
  fs::create_directory(into, ec);
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return std::unexpected(std::string(archive_error_string(a.get())));
    if (auto done = unpack_entry(a.get(), entry, into, budget); !done) return done;
  }
}

// The unpacked folder must hold a program to start, or the swap would leave none.
std::expected<void, std::string> check_program(const fs::path& folder, const fs::path& program) {
  std::error_code ec;
  const fs::path candidate = folder / program.filename();
  const auto status = fs::status(candidate, ec);
  if (ec || !fs::is_regular_file(status) ||
      (status.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return std::unexpected("the package holds no " + program.filename().string());
  return {};
}

std::expected<void, std::string> install_from(const UpdaterSetup& setup, const FoundUpdate& update,
                                              const fs::path& work,
                                              const InstallProgress& progress) {
  const fs::path package = work / "package";
  if (auto got = download(setup, update, package, progress); !got) return got;
  if (progress.onDownloaded) progress.onDownloaded();
  if (auto checked = verify(setup, update, package); !checked) return checked;
  const fs::path unpacked = work / "program";
  if (auto done = unpack(package, unpacked); !done)
    return std::unexpected("the update package cannot be unpacked: " + done.error());
  if (auto ok = check_program(unpacked, setup.program); !ok) return ok;
  // The launcher starts the program beside it: the package must hold that one too.
  if (setup.body != setup.program && setup.body.parent_path() == setup.program.parent_path())
    if (auto ok = check_program(unpacked, setup.body); !ok) return ok;
  const fs::path program_dir = setup.program.parent_path();
  if (auto swapped = platform::exchange_folders(unpacked, program_dir); !swapped)
    return std::unexpected("the program cannot be replaced: " + swapped.error());
  log::info(kLogTarget, "updater: installed {} into {}", update.version, program_dir.string());
  return {};
}

}  // namespace

std::expected<void, std::string> updater_install(const UpdaterSetup& setup,
                                                 const FoundUpdate& update,
                                                 const InstallProgress& progress) {
  if (setup.program.empty()) return std::unexpected(std::string("the program's folder is unknown"));
  remove_stale_work_folders(setup.program.parent_path());
  auto work = make_work_folder(setup.program.parent_path());
  if (!work) return std::unexpected(work.error());
  auto result = install_from(setup, update, *work, progress);
  // The package, and after a swap the old program, go with the work folder; the running
  // process keeps its open files.
  std::error_code ec;
  fs::remove_all(*work, ec);
  return result;
}

}  // namespace tolvera
