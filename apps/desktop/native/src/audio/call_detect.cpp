#include "audio/call_detect.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "audio/app_key.hpp"
#include "audio/devices.hpp"
#include "base/text.hpp"
#include "platform/fault.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

// The part after the last "\" of a path read with "/" as "\", lower-cased.
std::string last_component(std::string_view path) {
  std::string p = to_lower(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  const auto cut = p.rfind('\\');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool matches_any(const AppKey& key, const std::vector<AudioSessionInfo>& playing) {
  return std::any_of(playing.begin(), playing.end(),
                     [&](const AudioSessionInfo& s) { return app_key_matches(key, s.image_path); });
}

// The path a session is known by: the executable, else the name its client gave.
void fill_paths(std::vector<AudioSessionInfo>& sessions) {
  for (auto& s : sessions) {
    if (s.image_path.empty()) s.image_path = s.binary;
  }
}

struct MicUser {
  AppKey key;
  uint64_t start = 0;
};

// Newest first; equal starts keep their listing order.
std::vector<MicUser> microphone_users(platform::AudioSessions& sessions) {
  std::vector<MicUser> users;
  if (auto records = sessions.microphone_use()) {
    for (const auto& r : *records) {
      if (r.last_used_start == 0 || r.last_used_stop != 0) continue;
      if (auto key = app_key_from_path(r.name, r.non_packaged)) {
        users.push_back({*key, r.last_used_start});
      }
    }
  } else if (auto capture = sessions.capture_sessions()) {
    fill_paths(*capture);
    for (const auto& s : *capture) {
      if (!s.active) continue;
      if (auto key = app_key_for_executable(s.image_path)) users.push_back({*key, s.opened});
    }
  }
  std::stable_sort(users.begin(), users.end(),
                   [](const MicUser& a, const MicUser& b) { return a.start > b.start; });
  return users;
}

// The topmost ancestor running the same program (a browser's main process rather than its
// audio process), at most 16 steps up.
uint32_t topmost_same_program(platform::Processes& processes, uint32_t pid) {
  std::map<uint32_t, std::pair<uint32_t, std::string>> table;
  for (auto& e : processes.snapshot()) table[e.pid] = {e.parent, std::move(e.imageName)};
  auto self = table.find(pid);
  if (self == table.end() || self->second.second.empty()) return pid;
  const std::string name = self->second.second;
  uint32_t current = pid;
  for (int step = 0; step < 16; ++step) {
    auto it = table.find(current);
    if (it == table.end()) break;
    const uint32_t parent = it->second.first;
    if (parent == 0 || parent == current) break;
    auto up = table.find(parent);
    if (up == table.end() || up->second.second != name) break;
    current = parent;
  }
  return current;
}

bool is_own_mic_name(std::string_view name) {
  return is_virtual_mic_name(name) ||
         to_lower(name).find("tolvera microphone") != std::string::npos;
}

}  // namespace

const std::vector<std::string_view>& known_call_executables() {
  // The desktop call programs and browsers as their executables are named on Linux.
  static const std::vector<std::string_view> names = {"ms-teams",
                                                      "teams-for-linux",
                                                      "teams",
                                                      "zoom",
                                                      "discord",
                                                      "slack",
                                                      "whatsapp",
                                                      "whatsapp-desktop",
                                                      "webex",
                                                      "ciscocollabhost",
                                                      "atmgr",
                                                      "skypeforlinux",
                                                      "telegram-desktop",
                                                      "chrome",
                                                      "chromium",
                                                      "msedge",
                                                      "firefox",
                                                      "firefox-esr",
                                                      "brave"};
  return names;
}

std::optional<AppKey> app_key_from_path(std::string_view name, bool nonPackaged) {
  const std::string lowered = to_lower(trim(name));
  if (lowered.empty()) return std::nullopt;
  if (nonPackaged) {
    const auto cut = lowered.find_last_of("#\\/");
    const std::string file = cut == std::string::npos ? lowered : lowered.substr(cut + 1);
    if (file.empty()) return std::nullopt;
    return "exe:" + file;
  }
  const auto sep = lowered.find('_');
  if (sep == std::string::npos || sep == 0 || sep + 1 == lowered.size()) return std::nullopt;
  return "pkg:" + lowered.substr(0, sep) + "|" + lowered.substr(sep + 1);
}

std::optional<AppKey> app_key_for_executable(std::string_view path) {
  const std::string file = last_component(path);
  if (file.empty()) return std::nullopt;
  return "exe:" + file;
}

std::vector<AudioSessionInfo> enumerate_audio_sessions(platform::AudioSessions& sessions) {
  auto listed = sessions.render_sessions();
  if (!listed) return {};
  std::erase_if(*listed, [](const AudioSessionInfo& s) { return s.pid == 0; });
  fill_paths(*listed);
  return std::move(*listed);
}

CallDetection find_call_app(const CallDetectEnv& env) {
  CallDetection out;
  const auto users = microphone_users(env.sessions);
  auto playing = enumerate_audio_sessions(env.sessions);
  std::erase_if(playing, [](const AudioSessionInfo& s) { return !s.active; });
  const auto own = app_key_for_executable(env.processes.image_path(env.processes.self_pid()));

  std::optional<AppKey> found;
  for (const auto& u : users) {
    if (own && u.key == *own) continue;
    if (matches_any(u.key, playing)) {
      found = u.key;
      break;
    }
  }
  if (!found) {
    for (auto name : known_call_executables()) {
      AppKey key = "exe:" + std::string(name);
      if (own && key == *own) continue;
      if (matches_any(key, playing)) {
        found = std::move(key);
        break;
      }
    }
  }

  if (found) {
    CallApp app;
    app.key = *found;
    app.playing = true;
    bool any = false, all_speaker = true;
    uint32_t first_pid = 0, preferred_pid = 0;
    for (const auto& s : playing) {
      if (!app_key_matches(app.key, s.image_path)) continue;
      any = true;
      const bool speaker = is_own_speaker_name(s.endpoint_name);
      all_speaker = all_speaker && speaker;
      if (is_virtual_playback_name(s.endpoint_name)) app.speakerWrong = true;
      if (s.pid != 0 && first_pid == 0) first_pid = s.pid;
      if (s.pid != 0 && preferred_pid == 0 && !speaker) preferred_pid = s.pid;
    }
    app.onSpeaker = any && all_speaker;
    if (auto capture = env.sessions.capture_sessions()) {
      fill_paths(*capture);
      bool recording = false, on_own_mic = false;
      for (const auto& s : *capture) {
        if (!s.active || s.pid == 0 || !app_key_matches(app.key, s.image_path)) continue;
        recording = true;
        on_own_mic = on_own_mic || is_own_mic_name(s.endpoint_name);
      }
      app.micWrong = recording && !on_own_mic;
    }
    app.pid = preferred_pid != 0 ? preferred_pid : first_pid;
    if (app.pid != 0) app.pid = topmost_same_program(env.processes, app.pid);
    out.app = std::move(app);
  }

  for (const auto& s : playing) {
    std::string name = last_component(s.image_path);
    if (name.empty()) continue;
    if (std::find(out.sessionApps.begin(), out.sessionApps.end(), name) != out.sessionApps.end())
      continue;
    out.sessionApps.push_back(std::move(name));
  }
  return out;
}

CallDetection find_call_app(const platform::Services& services) {
  return find_call_app(CallDetectEnv{services.audio_sessions(), services.processes()});
}

bool process_running(platform::Processes& processes, uint32_t pid) {
  return processes.running(pid);
}

uint32_t windows_build_number(platform::Processes& processes) {
  return processes.windows_build_number();
}

std::expected<std::optional<CallApp>, std::string> run_call_detect(const CallDetectEnv& env) {
  struct Outcome {
    std::optional<CallApp> app;
    bool panicked = false;
  } outcome;
  auto thread = spawn_named_thread("vq-call-detect", [&env, &outcome] {
    try {
      outcome.app = find_call_app(env).app;
    } catch (...) {
      // Contained like a fault on a platform thread: recorded, and the command answers.
      platform::report_fault(current_thread_name(), platform::current_exception_text());
      outcome.panicked = true;
    }
  });
  if (!thread) return std::unexpected(thread.error());
  thread->join();
  if (outcome.panicked) return std::unexpected(std::string("call_detect panicked"));
  return std::move(outcome.app);
}

}  // namespace tolvera
