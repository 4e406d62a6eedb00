#pragma once
// The user's settings record with its nested records, their defaults, their field lists
// (json/record.hpp) and both written forms: compact JSON text in declaration order (pages) and
// a JSON value in key order (the store).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvera {
namespace json {
template <class T>
class Record;
}

// The default translation-server address: a template until a real pod address replaces it.
inline constexpr std::string_view kServerUrlTemplate = "wss://<pod>-8010.proxy.example.net";

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct Account {
  std::string name;
  std::string email;
  std::string plan = "starter";
  std::uint32_t usedMinutes = 0;
  std::uint32_t quotaMinutes = 600;
  std::uint32_t renewsInDays = 30;
  bool operator==(const Account&) const = default;
};

struct MonitorSettings {
  bool enabled = false;
  float volume = 0.6f;
  std::string ear = "both";
  bool operator==(const MonitorSettings&) const = default;
};

struct CameraDelay {
  bool enabled = true;
  bool auto_ = true;  // JSON key "auto"
  std::uint32_t manualMs = 1500;
  bool operator==(const CameraDelay&) const = default;
};

struct VoiceEntry {
  std::string id;
  std::string name;
  std::string kind = "generic";
  bool operator==(const VoiceEntry&) const = default;
};

struct AppNotification {
  std::string id;
  std::string kind;
  std::int64_t at = 0;
  bool read = false;
  std::map<std::string, std::string> params;
  bool operator==(const AppNotification&) const = default;
};

Account account_default();
MonitorSettings monitor_settings_default();

// The field lists; every reader and writer of these records goes through them.
const json::Record<Account>& json_record(std::type_identity<Account>);
const json::Record<MonitorSettings>& json_record(std::type_identity<MonitorSettings>);
const json::Record<CameraDelay>& json_record(std::type_identity<CameraDelay>);
const json::Record<VoiceEntry>& json_record(std::type_identity<VoiceEntry>);
const json::Record<AppNotification>& json_record(std::type_identity<AppNotification>);

// Members carry their JSON keys as names; the declaration order is the field order of both
// written forms and of the positional JSON form.
struct Settings {
  std::string serverUrl{kServerUrlTemplate};        // 0
  std::string token;                                // 1
  std::string sessionId = "desktop";                // 2
  std::string myLang;                               // 3
  bool translateOut = true;                         // 4
  bool translateIn = true;                          // 5
  std::string voiceId;                              // 6
  std::vector<VoiceEntry> voices;                   // 7
  std::string micDevice;                            // 8
  std::string cableDevice = "CABLE Input";          // 9
  std::string phonesDevice;                         // 10
  std::string callCapture;                          // 11
  bool micAgc = true;                               // 12
  bool noiseSuppression = true;                     // 13
  bool echoCancel = true;                           // 14
  bool micRaw = false;                              // 15
  bool micGate = false;                             // 16
  bool callGate = true;                             // 17
  std::uint32_t gateMs = 300;                       // 18
  MonitorSettings monitor;                          // 19
  bool startMinimized = false;                      // 20
  std::string activation = "always";                // 21
  std::vector<std::string> pttKeys{"Ctrl", "Alt"};  // 22
  std::string pttMode = "hold";                     // 23
  std::uint32_t pttReleaseMs = 800;                 // 24
  std::optional<ScreenPoint> barPosition;           // 25
  std::optional<ScreenPoint> barPoint;              // 26
  bool barExpanded = false;                         // 27
  bool autostart = false;                           // 28
  std::uint8_t barOpacity = 85;                     // 29
  std::uint32_t barAutoCollapseS = 5;               // 30
  std::uint32_t meetingReminderMin = 5;             // 31
  float barScale = 1.0f;                            // 32
  std::string barAnchor = "top-center";             // 33
  std::string barCompact = "caption";               // 34
  std::string barAccent = "green";                  // 35
  bool aiBadge = true;                              // 36
  std::string voiceMode = "translated";             // 37
  std::string captionMode = "island";               // 38
  std::optional<ScreenRect> captionFree;            // 39
  CameraDelay cameraDelay;                          // 40
  Account account;                                  // 41
  bool onboardingDone = false;                      // 42
  bool onboardingSkipped = false;                   // 43
  std::string tourState;                            // 44
  std::string targetLang = "en";                    // 45 (also read as "bridgeLang")
  std::string roomVisibility = "private";           // 46
  std::string uiLocale;                             // 47
  std::vector<AppNotification> notifications;       // 48
  bool hearOriginal = false;                        // 49
  bool originalBed = false;                         // 50
  float originalBedLevel = 0.25f;                   // 51
  float captionLevel = 1.0f;                        // 52
  std::string otherLang;                            // 53: read from old records, never written
  std::vector<std::string> otherLangs;              // 54

  // Set only on the private copy that the first-sentence test hands to the engine; never
  // read, written or stored.
  bool firstTest = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr std::size_t kSettingsKeyedFields = 55;

Settings settings_defaults();

const json::Record<Settings>& json_record(std::type_identity<Settings>);

// The field number (0..54) of a JSON key, exact and case-sensitive; "bridgeLang" is 45.
std::optional<std::size_t> settings_field_index(std::string_view key);

// Compact JSON text: 54 members in field order ("otherLang" and firstTest left out).
std::string settings_to_json_text(const Settings& settings);

// The same members as a JSON value (keys in ascending byte order, f32 as the exactly equal
// double). The error is the value builder's display text.
std::expected<nlohmann::json, std::string> settings_to_value(const Settings& settings);

// Appends the compact text of a notification list; the answer of `notifications_update`.
void app_notifications_to_json(std::string& out, const std::vector<AppNotification>& list);

}  // namespace tolvera
