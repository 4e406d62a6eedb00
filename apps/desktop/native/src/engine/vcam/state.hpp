#pragma once
// The camera's shared record and its status: the preferences, avatars, overlay, preview and
// timed face frames every part of the camera works on, and the one rule by which the status
// changes, is logged and goes to the pages as "vcam-status".
//
// Threads: any. Each field has its own lock; no operation here holds two at once (the
// producer takes `own_avatar` before `bank_avatar`). The status lock is held while the event
// is sent, so events leave in the order of the changes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.hpp"
#include "engine/vcam/avatar_loop.hpp"
#include "engine/vcam/frame.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

enum class VcamState : uint8_t {
  Off,
  Starting,
  Live,
  Original,
  Busy,
  Error,
  NotInstalled,
  NeedsApproval,
  Privacy,
  NoCamera
};
enum class VcamSource : uint8_t { Camera, OwnAvatar, BankAvatar };
enum class FaceState : uint8_t { Off, Starting, Live, Busy, Error };
enum class FaceVideo : uint8_t { Ok, Late, Fallback };
enum class Backend : uint8_t { Mf, Dshow, Macos, V4l2, None };

std::string_view vcam_state_json(VcamState state);
// "mf", "dshow", "macos", "v4l2", "none".
std::string_view backend_text(Backend backend);
std::string_view vcam_state_log_name(VcamState state);
std::string_view vcam_source_text(VcamSource source);
std::string_view vcam_source_log_name(VcamSource source);
// The exact text "camera", "own_avatar" or "bank_avatar"; otherwise the invalid-variant error
// naming the three.
std::expected<VcamSource, std::string> vcam_source_parse(std::string_view text);

struct VcamError {
  std::string_view code;     // static texts
  std::string_view support;  // "V-VC01" .. "V-VC09"
  bool operator==(const VcamError&) const = default;
};

struct Prefs {
  bool enabled = false;
  VcamSource source = VcamSource::Camera;
  std::optional<std::string> camera_id;
  bool operator==(const Prefs&) const = default;
};
// "Prefs { enabled: false, source: Camera, camera_id: None }"
std::string prefs_debug(const Prefs& prefs);

// What the camera installation says (the install status of the system integration).
struct CameraSupport {
  bool supported = false;
  bool installed = false;
  bool needs_approval = false;
  Backend backend = Backend::V4l2;
  std::optional<uint32_t> version = std::nullopt;  // of the install; none when not installed
  std::optional<uint32_t> bundled_version = std::nullopt;  // of the setup this build installs
  bool update_available = false;
  bool operator==(const CameraSupport&) const = default;
};

struct VcamStatus {
  bool supported = false;
  bool installed = false;
  Backend backend = Backend::V4l2;
  bool enabled = false;
  VcamState state = VcamState::NotInstalled;
  VcamSource source = VcamSource::Camera;
  std::optional<std::string> camera_id;
  bool in_use = false;
  bool avatar_ready = false;
  bool bank_ready = false;
  std::optional<std::string> bank_avatar;
  FaceState face = FaceState::Off;
  FaceVideo face_video = FaceVideo::Ok;
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 0;
  uint32_t delay_ms = 0;
  uint32_t delay_target_ms = 0;
  std::optional<VcamError> error;
  std::string setup_command;
};

VcamStatus vcam_initial_status(const Prefs& prefs, const CameraSupport& support);
bool vcam_status_differs(const VcamStatus& a, const VcamStatus& b);
// Appends the compact JSON object, keys in the pages' order.
void vcam_status_write_json(const VcamStatus& status, std::string& out);
std::string vcam_status_json(const VcamStatus& status);

struct Overlay {
  std::vector<uint8_t> rgba;  // R, G, B, A
  uint32_t width = 0;
  uint32_t height = 0;
};

// A mouth frame as the face service sent it (JPEG), decoded by the producer only when it is
// the one composed.
struct TimedFaceFrame {
  int64_t due_ms = 0;
  std::vector<uint8_t> jpeg;
};

struct TimedPatch {
  std::vector<uint8_t> image;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t due = 0;
  uint64_t tag = 0;
  int32_t x = 0;
  int32_t y = 0;
};

inline constexpr size_t kFaceFrameLimit = 24;

// The process's camera record, a managed state of the application.
class VcamShared {
 public:
  explicit VcamShared(CameraSupport support = {});

  // The handle events go through; none until start-up registers it.
  void set_app_handle(platform::App* app) { app_.store(app); }
  platform::App* app_handle() const { return app_.load(); }
  // What the face link runs after each change of what it reads (enabled, source, the
  // catalogue avatar); start-up sets it. Called with no lock of this record held.
  void set_face_link_sync(std::function<void()> sync) {
    face_link_sync_.with([&](auto& slot) { slot = std::move(sync); });
  }

  Guarded<std::vector<uint8_t>> preview;
  Guarded<std::optional<std::string>> bank_avatar_id;
  Guarded<std::optional<std::shared_ptr<const AvatarLoop>>> own_avatar;
  Guarded<std::optional<std::shared_ptr<const AvatarLoop>>> bank_avatar;
  Guarded<std::optional<std::shared_ptr<const Overlay>>> overlay;
  Guarded<Prefs> prefs;
  Guarded<std::deque<TimedFaceFrame>> face_frames;
  Guarded<std::deque<TimedPatch>> patches;
  std::atomic<uint64_t> generation{1};
  std::atomic<uint32_t> delay_target_ms{0};
  std::atomic<bool> reopen_output{false};
  std::atomic<bool> prefs_touched{false};
  // The last save of the preferences failed: logged once, saved again at the next chance.
  std::atomic<bool> prefs_unsaved{false};
  std::atomic<bool> quit{false};
  // Set by whoever starts the producer thread, so it runs once per process.
  std::atomic<bool> producer_started{false};
  const CameraSupport support;

 private:
  friend void vcam_update_status(VcamShared&, const std::function<void(VcamStatus&)>&);
  friend VcamStatus vcam_status_snapshot(VcamShared&);
  Mutex status_mutex_;
  VcamStatus status_ TOLVERA_GUARDED_BY(status_mutex_);
  friend void vcam_face_link_sync(VcamShared&);
  std::atomic<platform::App*> app_{nullptr};
  Guarded<std::function<void()>> face_link_sync_;
};

// The only way the status changes: applied under the status lock, a change of state or error
// logged, and the whole status sent as "vcam-status" when any key changed and a handle is set.
void vcam_update_status(VcamShared& shared, const std::function<void(VcamStatus&)>& change);
VcamStatus vcam_status_snapshot(VcamShared& shared);

// Records the face link's state; anything but live drops the queued face frames.
void vcam_set_face(VcamShared& shared, FaceState face, FaceVideo video);
// Lets the face link compare the session it runs with the one now wanted.
void vcam_face_link_sync(VcamShared& shared);
// The catalogue avatar id a face session is wanted for: the camera on, showing the catalogue
// avatar, with its loop loaded and its id known; none otherwise. One lock at a time.
std::optional<std::string> vcam_face_avatar_wanted(VcamShared& shared);

// Milliseconds of a monotonic clock counted from its first call in the process.
uint64_t vcam_clock_ms();
// Inserts a copy of `jpeg` in due-time order (equal times in arrival order), keeping the 24
// latest due.
void face_frame_push(VcamShared& shared, std::span<const uint8_t> jpeg, int64_t due_ms);
// Moves every frame due by `now_ms` into `due` (emptied first, oldest first); the caller
// shows the newest that decodes.
void face_frame_take_due(VcamShared& shared, int64_t now_ms, std::vector<TimedFaceFrame>& due);

}  // namespace tolvera
