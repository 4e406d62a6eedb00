#pragma once
// One reader for what a translation server sends: the message's kind and every field the
// native side acts on, read once through one record description. The pages still get each
// message as it came ("vq://event"). A field left out, null or of another type reads as
// absent: a server message is never refused for one odd field. Pure; any thread.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tolvera {

// A JSON value passed along as it came; none stands for null.
using JsonPtr = std::shared_ptr<const nlohmann::json>;

enum class ServerKind : uint8_t {
  Other,
  Ready,        // "ready": the session is open (a room's says who we are)
  Partial,      // "partial": the sentence being spoken so far
  Sentence,     // "sentence": a translated sentence
  AudioStart,   // "audio_start"
  AudioEnd,     // "audio_end"
  Passthrough,  // "passthrough": a sentence left untranslated, its voice not played
  Status,       // "status": readiness of the server's engines
  Error,        // "error"
  Bye,          // "bye": the server ends the session
  Roster,       // "roster": a room's participants
  SnapshotNow,  // "snapshot_now": the room's agent asks for a picture
  Track,        // "track": a room voice track's speaker and language
  Room,         // "room": the room's listener count
  Caption,      // "caption": a room caption, partial or final
};

// The kind of a "type" text; Other for any type the native side does not act on.
ServerKind server_kind(std::string_view type);

// A field with its value when it has the expected type, and whether it was there at all
// (present and not null, whatever its type).
template <class T>
struct Loose {
  std::optional<T> value;
  bool given = false;
};

struct AgentVision {
  bool watching = false;
  std::optional<uint32_t> everyS;
};

struct ServerMessage {
  ServerKind kind = ServerKind::Other;
  std::string type;
  Loose<int64_t> seq;
  Loose<std::string> stage;
  std::optional<std::string> engine;
  std::optional<std::string> state;
  std::string code;                    // "error"
  std::optional<std::string> message;  // "error", a refused hello
  std::string mode;                    // "ready": "room" for a room session
  // "ready": the languages ("src" and "dst", or "speaks" and "hears"), the voice, and what
  // the server tells of itself and its engines, passed along as sent.
  std::optional<std::string> src, speaks, dst, hears;
  std::string voice;
  JsonPtr server;
  JsonPtr engines;
  bool owner = false;  // "ready" in a room
  std::string participantId;
  uint64_t participants = 0;   // "roster": how many are listed
  std::string langs = "null";  // "roster": as JSON text, for the log
  // "roster": whether the room's agent looks ("vision"."every_s" is set), and how often when
  // that is a non-negative integer (its low 32 bits).
  AgentVision vision;
  std::optional<uint16_t> track;  // "track", "audio_end" in a room
  std::optional<std::string> lang;
  std::optional<std::string> speaker;
  std::optional<uint64_t> bytes;
  std::optional<uint32_t> listeners;  // "room"
  bool final = false;                 // "caption"
};

// Any JSON value: a message that is not an object reads as kind Other with nothing set.
ServerMessage read_server_fields(const nlohmann::json& message);

// A session-ending error: an "error" with a code (trimmed, not blank) and neither a "seq" nor
// a "stage", which would tie it to one sentence or one engine. The code and the message.
std::optional<std::pair<std::string, std::string>> server_error_of(const ServerMessage& message);

// A message whose every instance matters is never dropped for a newer one. A partial only
// matters until the next of its direction (a room's caption in progress, until the next of
// its speaker): the key under which it stands for the earlier ones, none for every other.
std::optional<std::string> server_latest_key(std::string_view direction,
                                             const ServerMessage& message);

}  // namespace tolvera
