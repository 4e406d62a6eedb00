#pragma once
// Which running program is the user's call: the one that records from the microphone now
// and also plays sound (newest recording first), else the first known call program that
// plays. On this system "who records now" is the sound server's recording streams of real
// inputs (or the system's microphone-use records where it keeps them) and "who plays now"
// its playback streams.
//
// Thread contract: every function is reentrant and blocks on the sound server; run them off
// the audio callbacks and the asynchronous runtime's workers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_sessions.hpp"
#include "platform/processes.hpp"

namespace tolvera {

namespace platform {
class Services;
}

// "exe:<file name>" or "pkg:<package>|<publisher>", lower case.
using AppKey = std::string;
using AudioSessionInfo = platform::AudioSession;

struct CallApp {
  AppKey key;
  uint32_t pid = 0;
  bool playing = false;
  bool onSpeaker = false;     // every playing session is on the product's own speaker
  bool micWrong = false;      // records from an input that is not the virtual microphone
  bool speakerWrong = false;  // plays into the virtual cable's input
};

struct CallDetection {
  std::vector<std::string> sessionApps;  // file names of the programs playing now
  std::optional<CallApp> app;
};

// Executable names of known call programs, in priority order.
const std::vector<std::string_view>& known_call_executables();

// A microphone-use record's name to a key. Names of plain programs are paths with "#" for
// the folder separators; on this system executables need no ".exe".
std::optional<AppKey> app_key_from_path(std::string_view name, bool nonPackaged);
// The key of an executable path, none when the path has no file name.
std::optional<AppKey> app_key_for_executable(std::string_view path);

// Playback sessions of every endpoint; empty when they cannot be listed.
std::vector<AudioSessionInfo> enumerate_audio_sessions(platform::AudioSessions& sessions);

struct CallDetectEnv {
  platform::AudioSessions& sessions;
  platform::Processes& processes;
};
CallDetection find_call_app(const CallDetectEnv& env);
CallDetection find_call_app(const platform::Services& services);

bool process_running(platform::Processes& processes, uint32_t pid);
// 0 when unknown, and always here; callers compare it with 19041.
uint32_t windows_build_number(platform::Processes& processes);

// Runs the detection on a thread "vq-call-detect" of its own and waits for it. A fatal
// error inside is recorded like any other ("PANIC on thread vq-call-detect") and answered
// with "call_detect panicked"; the process keeps running.
std::expected<std::optional<CallApp>, std::string> run_call_detect(const CallDetectEnv& env);

}  // namespace tolvera
