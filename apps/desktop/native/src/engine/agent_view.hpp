#pragma once
// The agent view: while a room's agent may see what the user sees, the thread
// "vq-agent-view" takes a picture of the call application's window (or its monitor) every
// few seconds and queues it as a small JPEG for the room session.
//
// Thread contract: set_agent_view runs on the main thread; the capture thread polls the
// engine record's AgentViewState every 200 ms on the record's clock. The engine lock is
// held only to look at the run's room queue, never during a capture. At most one capture
// thread holds the capture at a time (AgentViewState::running).

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/screen.hpp"

namespace tolvera {

class EngineRecord;

enum class SnapshotSource : uint8_t { Window = 0, Monitor = 1 };

// A picture ready to send.
struct SnapshotImage {
  std::string base64;  // the JPEG
  uint32_t width = 0;
  uint32_t height = 0;
  SnapshotSource source = SnapshotSource::Monitor;
};

struct SnapshotSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const SnapshotSize&, const SnapshotSize&) = default;
};

// At most 640 wide with the height kept in proportion (even); sides below 3 become 2.
SnapshotSize snapshot_size(uint32_t width, uint32_t height);

// Packed RGB rows resized with a triangle filter whose support widens with the reduction.
std::vector<uint8_t> resize_rgb_triangle(const uint8_t* rgb, uint32_t width, uint32_t height,
                                         uint32_t target_width, uint32_t target_height);

// BGRX pixels to the snapshot's JPEG (baseline, quality 60, no chroma subsampling, JFIF
// density 1:1 without units) in base64. Errors are the texts the log shows.
std::expected<SnapshotImage, std::string> encode_snapshot(const platform::Pixels& pixels,
                                                          SnapshotSource source);

// The "snapshot" message for the room session.
nlohmann::json agent_snapshot(const std::string& jpeg_base64);

struct WindowCandidate {
  platform::ScreenRect rect;
  platform::WindowId window;
  bool visible = false;
  bool iconic = false;
  bool titled = false;
};

// The largest visible, titled, non-minimised candidate of at least 30000 px²; of equal
// areas the last one.
std::optional<size_t> choose_window(const std::vector<WindowCandidate>& candidates);

// One picture: the call application's main window when `call_key` names one that shows,
// else the monitor it is on, else the primary monitor.
std::expected<SnapshotImage, std::string> agent_view_capture(platform::Screen& screen,
                                                             const std::string& call_key);

struct SetAgentViewArgs {
  bool enabled = false;
  uint32_t everyS = 0;
  std::optional<std::string> callKey;
};

enum class AgentViewErrorKind { NotInSala, InvalidInterval, Thread };

// The text is "not_in_sala", "invalid_interval" or "thread: ...".
using AgentViewError = platform::Error<AgentViewErrorKind>;

// Switches the agent view on or off, or changes its interval and key while on; publishes
// the engine status.
std::expected<void, AgentViewError> set_agent_view(const std::shared_ptr<EngineRecord>& record,
                                                   const std::shared_ptr<platform::Screen>& screen,
                                                   const SetAgentViewArgs& args);

// The body of "vq-agent-view" for one generation.
void agent_view_thread(const std::shared_ptr<EngineRecord>& record,
                       const std::shared_ptr<platform::Screen>& screen, uint64_t generation);

}  // namespace tolvera
