#pragma once
// The face link of the camera's talking avatar: which face session should run (a catalogue
// avatar shown while a translation run speaks a language), the ticket that opens it, and
// the session with the face service that streams the voice in and mouth frames out.
//
// Thread contract: FaceLink may be called from any thread; its lock comes before any lock
// the camera view takes, and the session is only queued on the runtime while it is held.
// face_ticket_request blocks (one HTTPS exchange): run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/player.hpp"
#include "base/rt/stop.hpp"
#include "base/sync.hpp"
#include "engine/vcam/face_sync.hpp"

namespace tolvera {

namespace platform {
class Runtime;
}

struct FaceLinkContext {
  std::string web_base;                       // may end in slashes
  std::function<std::string()> token_source;  // the account token at each call
  std::string lang;                           // the language the avatar speaks
};

struct FaceSessionKey {
  std::string avatar_id;
  std::string variation;
  std::string lang;
  bool operator==(const FaceSessionKey&) const = default;
};

struct FaceTicket {
  std::string ws_url;
  std::string ticket;
};
struct FaceTicketRetry {
  uint64_t seconds = 0;
};
struct FaceTicketRefused {
  std::string code;
};
struct FaceTicketFailed {
  std::string message;
};
using FaceTicketOutcome =
    std::variant<FaceTicket, FaceTicketRetry, FaceTicketRefused, FaceTicketFailed>;
// Blocking: one ticket request with the token current at the call.
using FaceTicketFetcher = std::function<FaceTicketOutcome(const FaceSessionKey&)>;

// "<base>/api/face/pc-session" with the base's trailing slashes dropped.
std::string face_ticket_address(std::string_view web_base);
// A bank avatar id "avatar/variation" split at its first slash; none without a slash.
std::optional<std::pair<std::string, std::string>> face_avatar_of(std::string_view id);
// Seconds of a Retry-After value; none when missing or not plain decimal.
std::optional<uint64_t> retry_after_seconds(std::optional<std::string_view> value);
FaceTicketOutcome face_ticket_request(std::string_view token, const std::string& address,
                                      const std::string& avatar_id, const std::string& variation,
                                      const std::string& lang);

// Starts one face session; it ends when its stop signal is raised or its sender dropped.
using FaceSessionSpawn = std::function<void(FaceSessionKey, std::shared_ptr<VcamFaceLanes>,
                                            FaceTicketFetcher, rt::StopReceiver)>;

// The values of the face service's "ready", bounded as the lanes need them.
struct FaceReady {
  int64_t offset_ms = 0;
  uint32_t lat_ms = 600;
  uint32_t max_wait_ms = 600;
  std::string engine;
};
FaceReady face_ready_read(std::string_view ready_json);
// The hello a session opens with.
std::string face_hello(std::string_view lang, std::string_view ticket);

struct FaceSessionOptions {
  // The length of one second of the session's waits (busy, refusal, back-off, retry-after);
  // tests shorten it.
  std::chrono::milliseconds wait_unit{1000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds ready_timeout{60'000};
};

// Runs one face session on the runtime's network thread until `stop` ends it: ticket,
// connect, hello, "ready", then voice in and frames out, retrying with waits as it fails.
void face_session_spawn(platform::Runtime& runtime, FaceSessionKey key,
                        std::shared_ptr<VcamFaceLanes> lanes, FaceTicketFetcher fetch,
                        rt::StopReceiver stop, FaceSessionOptions options = {});

class FaceLink {
 public:
  // `wanted_avatar`: the bank avatar id while the camera is enabled, shows the bank avatar
  // and has its loop loaded; none otherwise.
  FaceLink(FaceLanesWiring lanes_wiring, std::function<std::optional<std::string>()> wanted_avatar,
           FaceSessionSpawn spawn);
  ~FaceLink();

  // A run started with tickets: its voice outputs and the face it wants.
  void set_context(FaceLinkContext context, std::vector<PlaybackQueuePtr> outputs);
  // The run stopped: no face, no outputs.
  void clear_context();
  // Makes the running session match the wanted one; never fails.
  void sync();
  // The lanes, built on first use.
  std::shared_ptr<VcamFaceLanes> lanes();
  // The lanes when built; the engine's audio paths never build them.
  std::shared_ptr<VcamFaceLanes> lanes_if_built();
  std::optional<FaceSessionKey> running_key();

 private:
  struct Current {
    FaceSessionKey key;
    rt::StopSender stop;
  };
  std::optional<FaceSessionKey> wanted();

  FaceLanesWiring lanesWiring_;
  std::function<std::optional<std::string>()> wantedAvatar_;
  FaceSessionSpawn spawn_;
  Mutex mutex_;
  std::optional<FaceLinkContext> context_ TOLVERA_GUARDED_BY(mutex_);
  std::optional<Current> current_ TOLVERA_GUARDED_BY(mutex_);
  Mutex lanesMutex_;
  std::shared_ptr<VcamFaceLanes> lanes_ TOLVERA_GUARDED_BY(lanesMutex_);
};

}  // namespace tolvera
