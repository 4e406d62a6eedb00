#include "engine/server_message.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json/record.hpp"
#include "base/text.hpp"

namespace tolvera {
namespace {

using json::Value;
template <class T>
using Read = json::ReadResult<T>;

// The lenient forms: none of them fails, a value of another type reads as absent.

Read<std::string> text(const Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

Read<std::optional<std::string>> maybe_text(const Value& v) {
  if (!v.is_string()) return std::optional<std::string>();
  return std::optional<std::string>(v.get<std::string>());
}

Read<bool> true_only(const Value& v) {
  return v.is_boolean() && v.get<bool>();
}

std::optional<int64_t> signed_of(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

Read<Loose<int64_t>> loose_integer(const Value& v) {
  return Loose<int64_t>{signed_of(v), !v.is_null()};
}

Read<Loose<std::string>> loose_text(const Value& v) {
  return Loose<std::string>{*maybe_text(v), !v.is_null()};
}

Read<std::optional<uint16_t>> track_number(const Value& v) {
  auto n = signed_of(v);
  if (!n || *n < 0 || *n > std::numeric_limits<uint16_t>::max()) return std::optional<uint16_t>();
  return std::optional<uint16_t>(static_cast<uint16_t>(*n));
}

Read<std::optional<uint64_t>> byte_count(const Value& v) {
  if (!v.is_number_unsigned()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(v.get<uint64_t>());
}

// A negative count is no count; a larger one than 32 bits keeps its low bits, as it always has.
Read<std::optional<uint32_t>> listener_count(const Value& v) {
  if (v.is_number_unsigned())
    return std::optional<uint32_t>(static_cast<uint32_t>(v.get<uint64_t>()));
  if (!v.is_number_integer() || v.get<int64_t>() < 0) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(v.get<int64_t>()));
}

Read<uint64_t> list_length(const Value& v) {
  return static_cast<uint64_t>(v.is_array() ? v.size() : 0);
}

Read<std::string> json_text(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// The room's agent looks while its roster gives how often ("vision": {"every_s": n}).
Read<AgentVision> agent_vision(const Value& v) {
  AgentVision out;
  if (!v.is_object()) return out;
  auto every = v.find("every_s");
  if (every == v.end()) return out;
  out.watching = !every->is_null();
  if (every->is_number_unsigned())
    out.everyS = static_cast<uint32_t>(every->get<uint64_t>());
  else if (every->is_number_integer() && every->get<int64_t>() >= 0)
    out.everyS = static_cast<uint32_t>(every->get<int64_t>());
  return out;
}

const json::Record<ServerMessage>& server_message_record() {
  using M = ServerMessage;
  using json::field;
  static const json::Record<M> record{
      "ServerMessage",
      field("type", &M::type, {&text}),
      field("seq", &M::seq, {&loose_integer}),
      field("stage", &M::stage, {&loose_text}),
      field("engine", &M::engine, {&maybe_text}),
      field("state", &M::state, {&maybe_text}),
      field("code", &M::code, {&text}),
      field("message", &M::message, {&maybe_text}),
      field("mode", &M::mode, {&text}),
      field("src", &M::src, {&maybe_text}),
      field("speaks", &M::speaks, {&maybe_text}),
      field("dst", &M::dst, {&maybe_text}),
      field("hears", &M::hears, {&maybe_text}),
      field("voice", &M::voice, {&text}),
      field("server", &M::server),
      field("engines", &M::engines),
      field("owner", &M::owner, {&true_only}),
      field("participant_id", &M::participantId, {&text}),
      field("participants", &M::participants, {&list_length}),
      field("langs", &M::langs, {&json_text}),
      field("vision", &M::vision, {&agent_vision}),
      field("track", &M::track, {&track_number}),
      field("lang", &M::lang, {&maybe_text}),
      field("speaker", &M::speaker, {&maybe_text}),
      field("bytes", &M::bytes, {&byte_count}),
      field("listeners", &M::listeners, {&listener_count}),
      field("final", &M::final, {&true_only}),
  };
  return record;
}

struct KindName {
  std::string_view type;
  ServerKind kind;
};

constexpr KindName kKinds[] = {
    {"ready", ServerKind::Ready},
    {"partial", ServerKind::Partial},
    {"sentence", ServerKind::Sentence},
    {"audio_start", ServerKind::AudioStart},
    {"audio_end", ServerKind::AudioEnd},
    {"passthrough", ServerKind::Passthrough},
    {"status", ServerKind::Status},
    {"error", ServerKind::Error},
    {"bye", ServerKind::Bye},
    {"roster", ServerKind::Roster},
    {"snapshot_now", ServerKind::SnapshotNow},
    {"track", ServerKind::Track},
    {"room", ServerKind::Room},
    {"caption", ServerKind::Caption},
};

}  // namespace

ServerKind server_kind(std::string_view type) {
  for (const KindName& k : kKinds)
    if (k.type == type) return k.kind;
  return ServerKind::Other;
}

ServerMessage read_server_fields(const nlohmann::json& message) {
  if (!message.is_object()) return {};
  // Every form above accepts any value, so the read only fails on a programming error.
  auto read = server_message_record().read_map(message);
  ServerMessage out = read ? std::move(*read) : ServerMessage{};
  out.kind = server_kind(out.type);
  return out;
}

std::optional<std::pair<std::string, std::string>> server_error_of(const ServerMessage& message) {
  if (message.kind != ServerKind::Error || message.seq.given || message.stage.given)
    return std::nullopt;
  std::string code(trim(message.code));
  if (code.empty()) return std::nullopt;
  return std::make_pair(std::move(code), message.message.value_or(""));
}

std::optional<std::string> server_latest_key(std::string_view direction,
                                             const ServerMessage& message) {
  if (message.kind == ServerKind::Partial) return "partial/" + std::string(direction);
  if (message.kind == ServerKind::Caption && !message.final && message.speaker)
    return "caption/" + std::string(direction) + "/" + *message.speaker;
  return std::nullopt;
}

}  // namespace tolvera
