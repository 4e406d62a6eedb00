#pragma once
// Starting a translation run: the checks a start makes before it publishes anything, the
// run kind, and the pieces of the start pipeline that read only their arguments (the room
// join check, the run-time override, the ticket decision, the participant id and the room
// hello). Pure functions; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/run.hpp"
#include "engine/runtime_override.hpp"
#include "platform/error.hpp"
#include "settings/record.hpp"

namespace tolvera {

// Account token of test set-ups that never asks for a session ticket.
inline constexpr std::string_view kMockSessionToken = "fake-badge";

// Seconds after a stop during which a new start asks its tickets without the legal gate.
inline constexpr uint64_t kFreshAfterStopS = 31;

// Example address in the missing-server message.
inline constexpr std::string_view kServerUrlExample = "wss://<pod>-8010.proxy.example.net";

inline constexpr std::string_view kNoDirectionError =
    "ative pelo menos uma direção (o que eu falo / o que eles falam)";

enum class RunKind { Original, RoomListener, RoomParticipant, Plain };

// Kind of an error a start answers; callers branch on it, the text is for display.
enum class StartErrorKind {
  NoServer,
  InvalidRoom,
  InvalidLanguage,
  NoDirection,
  AudioThread,  // the audio thread could not start, ended silently or answered an error
};

using StartError = platform::Error<StartErrorKind>;

// The field lists of the two records the pages send to start and steer a run (command
// arguments): every key optional, an absent one keeps the default.
const json::Record<SalaJoin>& json_record(std::type_identity<SalaJoin>);
const json::Record<RuntimeOverride>& json_record(std::type_identity<RuntimeOverride>);

// "invalid_room" or "invalid_language", checked in that order; role "listener" (exactly)
// skips the check of speaks.
std::expected<void, std::string> validate_sala_join(const SalaJoin& join);

// The override's trimmed, non-empty values replace the stored ones; the address only when not
// `forced`, or the stored one is empty or still the "<pod>" template.
Settings settings_apply_runtime(Settings settings, const RuntimeOverride& runtime, bool forced);

// Signed in with a real (not the mock-session) token and no server address forced by the
// environment.
bool ticket_wanted(bool signed_in, std::string_view token, bool server_from_env, bool forced,
                   std::string_view mock_token = kMockSessionToken);

// Whether tickets ask for the legal gate: no stop recorded (0), or at least 31 s since it.
bool ticket_fresh(uint64_t last_stop_s, uint64_t now_s);

// The settings' sessionId reduced to ASCII letters, digits, "-", ".", ":" and "_" (at most
// 48 of them); none left: "pc-" and the first 8 hex digits of `uuid`.
std::string participant_id(std::string_view session_id, const std::array<uint8_t, 16>& uuid);

// The message of a start without a usable server address.
std::string no_server_error();

// The kind of run the inputs ask for (before the checks).
RunKind run_kind(const Settings& settings, const std::optional<SalaJoin>& join);

// Checks made before anything is published, and the direction switches they leave in
// `settings`: an original run turns both off, a room run keeps "out" only for a participant
// whose call voice is not "original". `has_ticket_source` skips the server check.
std::expected<RunKind, StartError> start_checks(Settings& settings, bool has_ticket_source,
                                                const std::optional<SalaJoin>& join);

// The room session's hello (keys in ascending byte order).
nlohmann::json room_hello(const SalaJoin& join, const Settings& settings,
                          std::string_view participant);

}  // namespace tolvera
