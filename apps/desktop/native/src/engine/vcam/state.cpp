#include "engine/vcam/state.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/emit.hpp"
#include "platform/log.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLog = "tolvera_translate_lib::vcam";

constexpr std::array<std::string_view, 10> kStateJson = {
    "off",   "starting",     "live",          "original", "busy",
    "error", "notInstalled", "needsApproval", "privacy",  "noCamera"};
constexpr std::array<std::string_view, 10> kStateLog = {
    "Off",   "Starting",     "Live",          "Original", "Busy",
    "Error", "NotInstalled", "NeedsApproval", "Privacy",  "NoCamera"};
constexpr std::array<std::string_view, 3> kSourceText = {"camera", "own_avatar", "bank_avatar"};
constexpr std::array<std::string_view, 3> kSourceLog = {"Camera", "OwnAvatar", "BankAvatar"};
constexpr std::array<std::string_view, 5> kFaceJson = {"off", "starting", "live", "busy", "error"};
constexpr std::array<std::string_view, 3> kFaceVideoJson = {"ok", "late", "fallback"};
constexpr std::array<std::string_view, 5> kBackendJson = {"mf", "dshow", "macos", "v4l2", "none"};

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

std::string optional_json_text(const std::optional<std::string>& text) {
  return text ? json_text(*text) : "null";
}

std::string error_debug(const std::optional<VcamError>& error) {
  if (!error) return "None";
  return fmt::format("Some(VcamError {{ code: \"{}\", support: \"{}\" }})", error->code,
                     error->support);
}

}  // namespace

std::string_view backend_text(Backend backend) {
  return kBackendJson[static_cast<size_t>(backend)];
}

std::string_view vcam_state_json(VcamState s) {
  return kStateJson[static_cast<size_t>(s)];
}
std::string_view vcam_state_log_name(VcamState s) {
  return kStateLog[static_cast<size_t>(s)];
}
std::string_view vcam_source_text(VcamSource s) {
  return kSourceText[static_cast<size_t>(s)];
}
std::string_view vcam_source_log_name(VcamSource s) {
  return kSourceLog[static_cast<size_t>(s)];
}

std::expected<VcamSource, std::string> vcam_source_parse(std::string_view text) {
  for (size_t i = 0; i < kSourceText.size(); ++i) {
    if (text == kSourceText[i]) return static_cast<VcamSource>(i);
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `camera`, `own_avatar`, `bank_avatar`", text));
}

std::string prefs_debug(const Prefs& prefs) {
  return fmt::format(
      "Prefs {{ enabled: {}, source: {}, camera_id: {} }}", prefs.enabled,
      vcam_source_log_name(prefs.source),
      prefs.camera_id ? fmt::format("Some({})", json_text(*prefs.camera_id)) : std::string("None"));
}

VcamStatus vcam_initial_status(const Prefs& prefs, const CameraSupport& support) {
  VcamStatus status;
  status.supported = support.supported;
  status.installed = support.installed;
  status.backend = support.backend;
  status.enabled = prefs.enabled;
  status.source = prefs.source;
  status.camera_id = prefs.camera_id;
  if (support.installed) {
    status.state = prefs.enabled ? VcamState::Starting : VcamState::Off;
  } else {
    status.state = support.needs_approval ? VcamState::NeedsApproval : VcamState::NotInstalled;
  }
  return status;
}

bool vcam_status_differs(const VcamStatus& a, const VcamStatus& b) {
  return a.supported != b.supported || a.installed != b.installed || a.backend != b.backend ||
         a.enabled != b.enabled || a.state != b.state || a.source != b.source ||
         a.camera_id != b.camera_id || a.in_use != b.in_use || a.avatar_ready != b.avatar_ready ||
         a.bank_ready != b.bank_ready || a.bank_avatar != b.bank_avatar || a.face != b.face ||
         a.face_video != b.face_video || a.width != b.width || a.height != b.height ||
         a.fps != b.fps || a.delay_ms != b.delay_ms || a.delay_target_ms != b.delay_target_ms ||
         a.error != b.error || a.setup_command != b.setup_command;
}

void vcam_status_write_json(const VcamStatus& s, std::string& out) {
  std::string error = "null";
  if (s.error) {
    error = fmt::format("{{\"code\":{},\"support\":{}}}", json_text(s.error->code),
                        json_text(s.error->support));
  }
  fmt::format_to(
      std::back_inserter(out),
      "{{\"supported\":{},\"installed\":{},\"backend\":\"{}\",\"enabled\":{},\"state\":\"{}\","
      "\"source\":\"{}\",\"cameraId\":{},\"inUse\":{},\"avatarReady\":{},\"bankReady\":{},"
      "\"bankAvatar\":{},\"face\":\"{}\",\"faceVideo\":\"{}\",\"width\":{},\"height\":{},"
      "\"fps\":{},\"delayMs\":{},\"delayTargetMs\":{},\"error\":{},\"setupCommand\":{}}}",
      s.supported, s.installed, kBackendJson[static_cast<size_t>(s.backend)], s.enabled,
      vcam_state_json(s.state), vcam_source_text(s.source), optional_json_text(s.camera_id),
      s.in_use, s.avatar_ready, s.bank_ready, optional_json_text(s.bank_avatar),
      kFaceJson[static_cast<size_t>(s.face)], kFaceVideoJson[static_cast<size_t>(s.face_video)],
      s.width, s.height, s.fps, s.delay_ms, s.delay_target_ms, error, json_text(s.setup_command));
}

std::string vcam_status_json(const VcamStatus& status) {
  std::string out;
  out.reserve(128);
  vcam_status_write_json(status, out);
  return out;
}

VcamShared::VcamShared(CameraSupport support_in) : support(support_in) {
  MutexLock lock(status_mutex_);
  status_ = vcam_initial_status(Prefs{}, support);
}

void vcam_update_status(VcamShared& shared, const std::function<void(VcamStatus&)>& change) {
  bool changed = false;
  {
    MutexLock lock(shared.status_mutex_);
    VcamStatus old = shared.status_;
    change(shared.status_);
    if (shared.status_.state != old.state || shared.status_.error != old.error) {
      log::info(kLog, "[vcam] {} -> {} {}", vcam_state_log_name(old.state),
                vcam_state_log_name(shared.status_.state), error_debug(shared.status_.error));
    }
    changed = vcam_status_differs(shared.status_, old);
  }
  platform::App* app = shared.app_handle();
  if (!changed || app == nullptr) return;
  MutexLock lock(shared.status_mutex_);
  // A failed emit is dropped: the next change sends a fresh status.
  (void)emit_raw_event(*app, "vcam-status", vcam_status_json(shared.status_));
}

VcamStatus vcam_status_snapshot(VcamShared& shared) {
  MutexLock lock(shared.status_mutex_);
  return shared.status_;
}

void vcam_set_face(VcamShared& shared, FaceState face, FaceVideo video) {
  if (face != FaceState::Live) shared.face_frames.with([](auto& frames) { frames.clear(); });
  vcam_update_status(shared, [&](VcamStatus& s) {
    s.face = face;
    s.face_video = video;
  });
}

void vcam_face_link_sync(VcamShared& shared) {
  std::function<void()> sync = shared.face_link_sync_.with([](const auto& slot) { return slot; });
  if (sync) sync();
}

std::optional<std::string> vcam_face_avatar_wanted(VcamShared& shared) {
  const bool showsBank = shared.prefs.with(
      [](const Prefs& p) { return p.enabled && p.source == VcamSource::BankAvatar; });
  if (!showsBank) return std::nullopt;
  const bool loaded = shared.bank_avatar.with([](const auto& slot) { return slot.has_value(); });
  if (!loaded) return std::nullopt;
  return shared.bank_avatar_id.with([](const auto& id) { return id; });
}

uint64_t vcam_clock_ms() {
  static const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void face_frame_push(VcamShared& shared, std::span<const uint8_t> jpeg, int64_t due_ms) {
  TimedFaceFrame frame{due_ms, std::vector<uint8_t>(jpeg.begin(), jpeg.end())};
  shared.face_frames.with([&](std::deque<TimedFaceFrame>& frames) {
    auto at = frames.end();
    while (at != frames.begin() && std::prev(at)->due_ms > due_ms) --at;
    frames.insert(at, std::move(frame));
    while (frames.size() > kFaceFrameLimit) frames.pop_front();
  });
}

void face_frame_take_due(VcamShared& shared, int64_t now_ms, std::vector<TimedFaceFrame>& due) {
  due.clear();
  shared.face_frames.with([&](std::deque<TimedFaceFrame>& frames) {
    while (!frames.empty() && frames.front().due_ms <= now_ms) {
      due.push_back(std::move(frames.front()));
      frames.pop_front();
    }
  });
}

}  // namespace tolvera
