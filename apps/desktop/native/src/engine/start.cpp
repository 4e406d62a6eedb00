#include "engine/start.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "base/text.hpp"
#include "settings/languages.hpp"

namespace tolvera {
namespace {

constexpr size_t kParticipantIdMax = 48;
constexpr size_t kDisplayNameMaxChars = 80;

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_room(std::string_view room) {
  if (room.size() < 4 || room.size() > 64) return false;
  return std::all_of(room.begin(), room.end(),
                     [](unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// The first `max` code points of `text`.
std::string first_chars(std::string_view text, size_t max) {
  size_t pos = 0;
  for (size_t n = 0; n < max && pos < text.size(); ++n) decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace

const json::Record<SalaJoin>& json_record(std::type_identity<SalaJoin>) {
  using J = SalaJoin;
  using json::field;
  static const json::Record<J> record{
      "SalaJoin",
      // The array form reads by position in this order; the struct's member order is free.
      field("room", &J::room),
      field("speaks", &J::speaks),
      field("hears", &J::hears),
      field("displayName", &J::displayName),
      field("role", &J::role),
      field("callVoice", &J::callVoice),
      field("owner", &J::owner),
  };
  return record;
}

const json::Record<RuntimeOverride>& json_record(std::type_identity<RuntimeOverride>) {
  using R = RuntimeOverride;
  using json::field;
  static const json::Record<R> record{
      "RuntimeOverride",
      field("serverUrl", &R::server_url),
      field("token", &R::token),
      field("voiceId", &R::voice_id),
      field("signedIn", &R::signed_in),
      field("userEmail", &R::user_email),
  };
  return record;
}

std::expected<void, std::string> validate_sala_join(const SalaJoin& join) {
  if (!valid_room(join.room)) return std::unexpected("invalid_room");
  if (!is_supported_lang(join.hears)) return std::unexpected("invalid_language");
  if (join.role == "listener") return {};
  if (join.speaks != "auto" && !is_supported_lang(join.speaks))
    return std::unexpected("invalid_language");
  return {};
}

Settings settings_apply_runtime(Settings settings, const RuntimeOverride& runtime, bool forced) {
  std::string_view server = trim(runtime.server_url);
  if (!server.empty() && (!forced || settings.serverUrl.empty() ||
                          settings.serverUrl.find("<pod>") != std::string::npos)) {
    settings.serverUrl = std::string(server);
  }
  if (std::string_view token = trim(runtime.token); !token.empty())
    settings.token = std::string(token);
  if (std::string_view voice = trim(runtime.voice_id); !voice.empty())
    settings.voiceId = std::string(voice);
  return settings;
}

bool ticket_wanted(bool signed_in, std::string_view token, bool server_from_env, bool forced,
                   std::string_view mock_token) {
  std::string_view trimmed = trim(token);
  return signed_in && !trimmed.empty() && trimmed != mock_token && !server_from_env && !forced;
}

bool ticket_fresh(uint64_t last_stop_s, uint64_t now_s) {
  // A clock that went back counts as long ago rather than as a stop in the future.
  return last_stop_s == 0 || now_s < last_stop_s || now_s - last_stop_s >= kFreshAfterStopS;
}

std::string participant_id(std::string_view session_id, const std::array<uint8_t, 16>& uuid) {
  std::string id;
  for (unsigned char c : session_id) {
    if (id.size() == kParticipantIdMax) break;
    if (is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_') id.push_back(c);
  }
  if (!id.empty()) return id;
  return fmt::format("pc-{:02x}{:02x}{:02x}{:02x}", uuid[0], uuid[1], uuid[2], uuid[3]);
}

std::string no_server_error() {
  return fmt::format("informe a URL do servidor em Ajustes (ex.: {})", kServerUrlExample);
}

RunKind run_kind(const Settings& settings, const std::optional<SalaJoin>& join) {
  if (join) return join->role == "listener" ? RunKind::RoomListener : RunKind::RoomParticipant;
  return settings.voiceMode == "original" ? RunKind::Original : RunKind::Plain;
}

std::expected<RunKind, StartError> start_checks(Settings& settings, bool has_ticket_source,
                                                const std::optional<SalaJoin>& join) {
  RunKind kind = run_kind(settings, join);
  if (kind == RunKind::Original) {
    settings.translateOut = false;
    settings.translateIn = false;
    return kind;
  }
  if (!has_ticket_source &&
      (settings.serverUrl.empty() || settings.serverUrl.find("<pod>") != std::string::npos)) {
    return std::unexpected(StartError{StartErrorKind::NoServer, no_server_error()});
  }
  if (join) {
    if (auto valid = validate_sala_join(*join); !valid) {
      StartErrorKind error_kind = valid.error() == "invalid_room" ? StartErrorKind::InvalidRoom
                                                                  : StartErrorKind::InvalidLanguage;
      return std::unexpected(StartError{error_kind, valid.error()});
    }
    settings.translateIn = false;
    settings.translateOut =
        kind == RunKind::RoomParticipant && settings.translateOut && join->callVoice != "original";
    return kind;
  }
  if (!settings.translateOut && !settings.translateIn)
    return std::unexpected(StartError{StartErrorKind::NoDirection, std::string(kNoDirectionError)});
  return kind;
}

nlohmann::json room_hello(const SalaJoin& join, const Settings& settings,
                          std::string_view participant) {
  bool listener = join.role == "listener";
  nlohmann::json hello = nlohmann::json::object();
  hello["type"] = "hello";
  hello["v"] = 2;
  hello["mode"] = "room";
  hello["room"] = join.room;
  hello["participant_id"] = std::string(participant);
  hello["display_name"] = first_chars(join.displayName, kDisplayNameMaxChars);
  hello["hears"] = join.hears;
  hello["role"] = listener ? "listener" : "participant";
  if (join.owner) hello["owner"] = true;
  if (!listener) {
    hello["speaks"] = join.speaks.empty() ? std::string("auto") : join.speaks;
    if (std::string_view voice = trim(settings.voiceId); !voice.empty())
      hello["voice"] = std::string(voice);
  }
  return hello;
}

}  // namespace tolvera
