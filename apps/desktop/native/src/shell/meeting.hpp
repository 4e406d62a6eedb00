#pragma once
// The meeting window's record.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"
#include "settings/store.hpp"

namespace tolvera {

class ShellEngine;

struct MeetingInfo {
  std::string room;
  std::string title;
  uint64_t since = 0;
  uint32_t people = 0;
  bool muted = false;
  bool open = false;
  bool operator==(const MeetingInfo&) const = default;
};

// Managed state: the open meeting window's record; none when no meeting window is open.
struct MeetingState {
  Mutex mutex;
  std::optional<MeetingInfo> info TOLVERA_GUARDED_BY(mutex);
  // The translation was stopped for the meeting and starts again when it closes.
  std::atomic<bool> resume_after_meeting{false};
  // None: the application's engine.
  Guarded<std::shared_ptr<ShellEngine>> engine;
};

// The product's web domain, and the rooms site under it.
inline constexpr std::string_view kProductWebDomain = "tolvera.app";
inline constexpr std::string_view kRoomsOrigin = "https://rooms.tolvera.app";

// The product's own domain or one of its subdomains, compared byte for byte.
bool on_product_domain(std::string_view host);
inline constexpr std::string_view kGoogleSignInOrigin = "https://accounts.google.com";

// "new", or 4 to 64 ASCII letters, digits, "-" and "_" after trimming; none otherwise.
std::optional<std::string> meeting_room(std::string_view room);
// Whether the meeting window may show `url`: https on the product's domain or below it, or
// localhost / 127.0.0.1 on any scheme of the two. Judged on the parsed address; an address
// whose raw and parsed hosts differ is refused.
bool meeting_host_allowed(std::string_view url);

// Messages of the rooms page in its document title.
struct MeetingStatusTitle {
  uint32_t people = 0;
  bool muted = false;
  std::string title;  // at most 120 characters
};
struct MeetingCaptionTitle {
  uint64_t seq = 0;
  bool self = false;
  std::string srcLang, lang, name, src, text;
};
std::optional<MeetingStatusTitle> parse_meeting_status_title(std::string_view title);
std::optional<MeetingCaptionTitle> parse_meeting_caption_title(std::string_view title);
// The document-title hook: updates the record and the window title, or relays a caption.
void on_meeting_title(platform::App& app, std::string_view title);

// Where a navigation of the meeting page may go.
platform::NavigationVerdict meeting_navigation(platform::App& app, std::string_view target);
// Whether a media request from the page now showing `current_url` is granted. Pages on this
// machine get them only in development builds or with TOLVERA_MEETING_LOCAL_MEDIA=1.
bool meeting_permission_granted(platform::App& app, std::string_view current_url);

// Where a saved rectangle goes on a monitor: kept on it, at least 320 pixels each way.
struct MeetingPlace {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const MeetingPlace&) const = default;
};
MeetingPlace meeting_restore_place(const Bounds& saved, const platform::Monitor& monitor);

// The record's compact JSON, members room, since, people, muted, title, open.
std::string write_meeting_info(const MeetingInfo& info);
MeetingInfo meeting_status_now(platform::App& app);
void emit_meeting_info(platform::App& app);

// The command bodies' work: errors "invalid_meeting", "meeting window: {}".
std::expected<void, std::string> open_meeting(platform::App& app, std::string_view room,
                                              std::string_view url);
void close_meeting_window(platform::App& app);
// What every translation start does first: the meeting closes, and its close starts nothing.
void close_meeting_for_start(platform::App& app);

// The pause before a meeting opens (blocking) and the start after it closed (0.6 s later,
// on the runtime's timers, then on the blocking pool).
void pause_for_meeting_task(platform::App& app);
void resume_after_meeting_task(platform::App& app);
// What the resume does once the delay has passed: a plain start unless a translation runs or
// a meeting was opened again.
void resume_after_meeting_step(platform::App& app);

}  // namespace tolvera
