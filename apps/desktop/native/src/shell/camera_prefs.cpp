#include "shell/camera_prefs.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "platform/json_text.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"

namespace tolvera {
namespace {

constexpr size_t kMaxPrefsBytes = 64 * 1024;
constexpr std::string_view kLog = "tolvera_translate_lib::vcam";

bool known_source(const std::string& source) {
  return source == "camera" || source == "own_avatar" || source == "bank_avatar";
}

// The value model keeps the last of a repeated key; the file's rule refuses it.
bool has_repeated_top_key(std::string_view text) {
  std::set<std::string> seen;
  bool repeated = false;
  nlohmann::json::parser_callback_t watch = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  nlohmann::json ignored = nlohmann::json::parse(text, watch, false);
  (void)ignored;
  return repeated;
}

std::optional<CameraPrefs> read_fields(const nlohmann::json& enabled, const nlohmann::json& source,
                                       const nlohmann::json& camera) {
  CameraPrefs prefs;
  if (!enabled.is_discarded()) {
    if (!enabled.is_boolean()) return std::nullopt;
    prefs.enabled = enabled.get<bool>();
  }
  if (!source.is_discarded()) {
    if (!source.is_string() || !known_source(source.get<std::string>())) return std::nullopt;
    prefs.source = source.get<std::string>();
  }
  if (!camera.is_discarded() && !camera.is_null()) {
    if (!camera.is_string()) return std::nullopt;
    prefs.cameraId = camera.get<std::string>();
  }
  return prefs;
}

std::string kind_of(const std::filesystem::file_status& status) {
  switch (status.type()) {
    case std::filesystem::file_type::symlink:
      return "a symbolic link";
    case std::filesystem::file_type::directory:
      return "a folder";
    default:
      return "not a regular file";
  }
}

// Why `file` is never read nor replaced: as the settings store, only a regular file is (a
// link is not followed). None for a regular or missing file.
std::optional<std::string> refused_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(file, ec);
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
    return std::nullopt;
  return fmt::format("{} is {}", file.string(), kind_of(status));
}

std::string reason(int err) {
  return err != 0 ? std::generic_category().message(err) : std::string("write failed");
}

// Replaces the file whole, so an interrupted write never leaves half a file; the error says
// why it was not.
std::expected<void, std::string> replace_prefs_file(const std::filesystem::path& file,
                                                    std::string_view text) {
  if (auto refused = refused_file(file)) return std::unexpected(*refused + "; it is not replaced");
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create {}: {}", file.parent_path().string(), ec.message()));
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    errno = 0;
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) {
      out << text;
      out.flush();
    }
    if (!out) {
      const int err = errno;
      out.close();
      std::filesystem::remove(temp, ec);
      return std::unexpected(fmt::format("cannot write {}: {}", temp.string(), reason(err)));
    }
  }
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    const std::string why = ec.message();
    std::filesystem::remove(temp, ec);
    return std::unexpected(fmt::format("cannot replace {}: {}", file.string(), why));
  }
  return {};
}

}  // namespace

CameraPrefs read_camera_prefs(std::string_view text) {
  // The JSON parser steps over a byte-order mark; the file's rule does not.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  auto parsed = platform::parse_json_text(text, {.max_depth = 8, .max_bytes = kMaxPrefsBytes});
  if (!parsed) return {};
  const nlohmann::json absent(nlohmann::json::value_t::discarded);
  std::optional<CameraPrefs> prefs;
  if (parsed->is_object()) {
    if (has_repeated_top_key(text)) return {};
    auto member = [&](const char* key) {
      auto it = parsed->find(key);
      return it == parsed->end() ? absent : *it;
    };
    prefs = read_fields(member("enabled"), member("source"), member("cameraId"));
  } else if (parsed->is_array() && parsed->size() <= 3) {
    auto at = [&](size_t i) { return i < parsed->size() ? (*parsed)[i] : absent; };
    prefs = read_fields(at(0), at(1), at(2));
  }
  return prefs.value_or(CameraPrefs{});
}

CameraPrefs load_camera_prefs(const std::optional<std::filesystem::path>& file) {
  if (!file || refused_file(*file)) return {};
  std::error_code ec;
  if (auto size = std::filesystem::file_size(*file, ec); ec || size > kMaxPrefsBytes) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return {};
  return read_camera_prefs(text.str());
}

Prefs camera_prefs_record(const CameraPrefs& prefs) {
  Prefs record;
  record.enabled = prefs.enabled;
  record.source = vcam_source_parse(prefs.source).value_or(VcamSource::Camera);
  record.camera_id = prefs.cameraId;
  return record;
}

std::string vcam_prefs_text(const Prefs& prefs) {
  std::string out;
  out.reserve(128);
  out += fmt::format("{{\n  \"enabled\": {},\n  \"source\": \"{}\",\n  \"cameraId\": {}\n}}",
                     prefs.enabled, vcam_source_text(prefs.source),
                     prefs.camera_id ? nlohmann::json(*prefs.camera_id).dump() : "null");
  return out;
}

std::optional<std::filesystem::path> vcam_prefs_path(platform::App& app) {
  auto dir = app.services().env().config_dir();
  if (!dir) return std::nullopt;
  return *dir / "vcam.json";
}

void vcam_prefs_save(VcamShared& shared, const Prefs& prefs) {
  platform::App* app = shared.app_handle();
  if (app == nullptr) return;
  auto path = vcam_prefs_path(*app);
  auto saved = path ? replace_prefs_file(*path, vcam_prefs_text(prefs))
                    : std::unexpected(std::string("the configuration folder has no name"));
  if (saved) {
    if (shared.prefs_unsaved.exchange(false)) log::info(kLog, "[vcam] preferences saved again");
    return;
  }
  if (!shared.prefs_unsaved.exchange(true))
    log::warn(kLog,
              "[vcam] preferences not saved ({}); they hold for this run and are saved at the "
              "next change or at exit",
              saved.error());
}

void vcam_prefs_save_pending(VcamShared& shared) {
  if (!shared.prefs_unsaved.load()) return;
  vcam_prefs_save(shared, shared.prefs.with([](const Prefs& current) { return current; }));
}

Prefs vcam_prefs_load(platform::App& app) {
  auto path = vcam_prefs_path(app);
  if (auto refused = path ? refused_file(*path) : std::nullopt)
    log::warn(kLog, "[vcam] preferences not read: {}; the defaults hold and it is never replaced",
              *refused);
  return camera_prefs_record(load_camera_prefs(path));
}

std::string describe_camera_prefs(const CameraPrefs& prefs) {
  return fmt::format("enabled {}, source {}, camera id {}", prefs.enabled, prefs.source,
                     prefs.cameraId.value_or("none"));
}

}  // namespace tolvera
