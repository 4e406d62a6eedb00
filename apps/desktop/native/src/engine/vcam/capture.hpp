#pragma once
// The webcam: one capture thread "vcam-capture" per opened camera reads frames as fast as the
// camera delivers them, decodes each and keeps only the newest for the producer, which never
// waits on it. Also the webcam list for the camera picker, which leaves out the program's own
// camera.
//
// Threads: start, take and stop are the owner's (the producer); the capture thread alone
// writes the slot, the count and the ended flag. The slot's and the spare's locks are held
// only to move a frame, never together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "engine/vcam/frame.hpp"
#include "platform/camera_capture.hpp"
#include "platform/thread.hpp"

namespace tolvera {

// Waits and limits of a capture; tests shorten none of the rules, only the waits.
struct WebcamTiming {
  std::chrono::milliseconds first_answer{8000};
  std::chrono::milliseconds failed_read_pause{20};
  std::chrono::milliseconds stop_wait{1500};
  uint32_t failed_reads_tolerated = 150;
};

struct WebcamShared {
  Guarded<std::optional<VcamFrame>> latest;
  // A picture's buffer the producer is done with, for the capture thread to decode into next:
  // with `latest` and the producer's own, three buffers go round and none is made per frame.
  Guarded<VcamFrame> spare;
  std::atomic<uint64_t> frames_decoded{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};  // the thread's body has returned
};

struct WebcamCapture {
  std::shared_ptr<WebcamShared> shared;
  NamedThread thread;
};

// True when the lower-cased name contains "tolvera".
bool is_own_device_name(std::string_view name);

// A chosen id that is an unsigned 32-bit decimal (an optional "+", digits only) addresses the
// camera by number; any other text is the layer's identifier.
platform::CameraId webcam_id(const std::string& id);

// Errors: "noCamera", "timeout", or the layer's or the system's text.
std::expected<WebcamCapture, std::string> webcam_capture_start(
    std::shared_ptr<platform::CameraCapture> layer, const std::optional<std::string>& id,
    WebcamTiming timing = {});
// The newest decoded frame not yet taken (each frame is handed out once) replaces `into`,
// whose buffer goes back to the capture thread; false (and `into` kept) when there is none.
bool webcam_take_latest_frame(WebcamCapture& capture, VcamFrame& into);
// Tells the thread to finish and waits up to the stop wait; a thread still blocked in a read
// is left to end by itself.
void webcam_capture_stop(WebcamCapture capture, WebcamTiming timing = {});

// The webcam layer the application uses, a managed state; tests put a fake in it.
struct CameraCaptureSlot {
  Guarded<std::shared_ptr<platform::CameraCapture>> layer;
  std::shared_ptr<platform::CameraCapture> get() {
    return layer.with([](const auto& l) { return l; });
  }
};

struct WebcamEntry {
  std::string id;
  std::string name;
};
// The cameras in listing order without the program's own, each id the layer's key where it
// has one (it survives cameras coming and going), else the camera's number; empty (with a
// warning) when the layer cannot list them.
std::vector<WebcamEntry> webcam_list(platform::CameraCapture& layer);
// [{"id":"1","name":"USB Cam"}, ...]
std::string webcam_list_json(const std::vector<WebcamEntry>& entries);

}  // namespace tolvera
