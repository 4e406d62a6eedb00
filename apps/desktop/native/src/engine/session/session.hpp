#pragma once
// Translation-server sessions: one task per direction ("out", "in", "room") that obtains a
// ticket, connects, says hello, streams frames and plays what comes back, and reconnects
// with back-off until the run stops or a server refuses the session.
//
// Thread contract: a task runs on its own strand of the runtime's io_context; its SessionIo
// is shared with the engine (holders under their own locks). Every wait takes its time from
// the runtime's timers, so tests run them in virtual time.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/capture.hpp"
#include "audio/player.hpp"
#include "base/rt/channel.hpp"
#include "base/rt/stop.hpp"
#include "base/rt/unbounded.hpp"
#include "base/sync.hpp"
#include "engine/event.hpp"
#include "engine/session/control.hpp"
#include "engine/ticket.hpp"

namespace tolvera {

namespace platform {
class Runtime;
class Clock;
}  // namespace platform
class RoomTracks;
class FaceLanes;

struct SessionEnd {
  struct Ended {};
  struct Broken {
    std::string text;
  };
  struct ServerError {
    std::string code;
    std::string message;
  };
  struct ConnectFailed {
    std::string host;
    std::string message;
    std::string category;  // "timeout", "html", "tls" or "other"
  };
  struct Starting {
    uint64_t eta_s = 0;
    uint64_t retry_after_s = 0;
  };
  struct Approval {
    std::string status;
  };
  std::variant<Ended, Broken, ServerError, ConnectFailed, Starting, Approval> value;
};

// A language the engine and a session both see; the session reads it at each connect.
struct SharedText {
  SharedText() = default;
  // The first value, before anyone else can see it.
  explicit SharedText(std::string initial) : text(std::move(initial)) {}

  Mutex mutex;
  std::string text TOLVERA_GUARDED_BY(mutex);
};

struct SessionIo {
  FrameReceiver frames;
  PlaybackQueuePtr playback;
  EngineEventSender events;
  rt::StopReceiver stop;
  PlaybackQueuePtr copy;                    // optional monitor copy
  std::shared_ptr<RoomTracks> room_tracks;  // room sessions only
  std::optional<rt::UnboundedReceiver<SessionControl>> control;
  std::shared_ptr<SharedText> hears;
  std::shared_ptr<SharedText> speaks;
  bool lip_sync = false;
  // The camera pipeline's lanes once it made them; the session never makes them.
  std::function<std::shared_ptr<FaceLanes>()> face_lanes;
  // "in" sessions: the engine record's switches, which each ticket updates; none: the
  // session keeps switches of its own.
  CallSwitchesPtr call_switches;
};

// Shared by the "out" and "in" sessions of a run: one ticket is kept and reused once per
// direction while it has at least 31 s left.
struct TicketSource {
  TicketRequest request_template;
  std::function<std::string()> credential_reader;
  TicketRequester requester;
  std::function<int64_t()> unix_now;
  std::function<std::string()> device_reader;

  // Held across the request, so the two directions never ask at once.
  Mutex kept_mutex;
  std::optional<TranslateTicket> kept TOLVERA_GUARDED_BY(kept_mutex);
  std::vector<std::string> kept_used_by TOLVERA_GUARDED_BY(kept_mutex);
};

struct SessionConfig {
  std::string server_url;
  nlohmann::json hello;
  std::string direction;
  std::shared_ptr<TicketSource> ticket_source;
};

// Runs the session task; the future is ready when the task ended.
std::future<void> session_task_spawn(platform::Runtime& runtime, platform::Clock& clock,
                                     SessionConfig config, std::shared_ptr<SessionIo> io);

// A server's text message as a value; none when it is no JSON, or nested or sized past what a
// server's events need: such a message is treated as any malformed one.
std::optional<nlohmann::json> read_server_message(std::string_view text);
// A short name of the server for failure reports.
std::string host_label(std::string_view url);

}  // namespace tolvera
