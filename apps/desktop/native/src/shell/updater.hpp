#pragma once
// The updater: finds a newer signed release through the configured endpoints, downloads its
// package to a private folder beside the program, verifies the minisign signature before
// anything of it is unpacked, swaps the program's folder for the unpacked one in one step and
// asks for a restart. The package is a tar archive (gzip or xz allowed) of the program's
// folder, the executable at its top.
//
// Thread contract: the command bodies run as runtime tasks and block (HTTP on the calling
// worker); `PendingUpdate`'s lock is held only to replace or take its content.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_context.hpp"
#include "shell/dispatcher.hpp"

namespace tolvera {

// An update a check found: what the pages see, and what its download needs.
struct FoundUpdate {
  std::string version;
  std::string currentVersion;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // in the pages' text form (update_date_text)
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// The update found by the last check, kept for its installation; none at start.
struct PendingUpdate {
  Mutex mutex;
  std::optional<FoundUpdate> update TOLVERA_GUARDED_BY(mutex);
};

// Managed state: what the updater is built from. The start fills it from the application
// configuration and the running executable; tests give their own key, folder and restart.
struct UpdaterSetup {
  platform::UpdaterConfig config;
  std::string version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The file users start (the launcher); its folder is what an install replaces.
  std::filesystem::path program;
  // The running executable, which the launcher starts: a package must hold it too when it
  // lives in the program's folder.
  std::filesystem::path body;
  // Largest package accepted, checked against Content-Length and while it arrives.
  uint64_t maxPackage = uint64_t{1} << 30;
  // Does not return in the program (the process ends and starts again); tests record it.
  std::function<void(platform::App&)> restart;
};

// The built updater: the endpoints with their placeholders filled.
struct Updater {
  std::vector<std::string> endpoints;
  std::string currentVersion;
  std::string platformKey;  // "linux-x86_64": the manifest's entry for this build
};

UpdaterSetup default_updater_setup();

// VQ_UPDATE_URL applied to the configured endpoints, then the secure-scheme and empty-list
// checks; errors are the texts the pages show.
std::expected<Updater, std::string> updater_build(platform::App& app);
// None when every endpoint answered that nothing is newer.
std::expected<std::optional<FoundUpdate>, std::string> updater_check(const Updater& updater);

struct InstallProgress {
  std::function<void(uint64_t chunk, std::optional<uint64_t> total)> onChunk;
  std::function<void()> onDownloaded;
};
// Download, signature check, unpack beside the program and swap the folders.
std::expected<void, std::string> updater_install(const UpdaterSetup& setup,
                                                 const FoundUpdate& update,
                                                 const InstallProgress& progress);

// Whether `candidate` is a newer version than `current` (x.y.z with an optional pre-release);
// false when either does not read as a version.
bool version_newer(std::string_view candidate, std::string_view current);
// An RFC 3339 time as "2025-03-01 9:05:00.0 +00:00:00"; none when it does not read.
std::optional<std::string> update_date_text(std::string_view rfc3339);
std::string update_info_json(const FoundUpdate& update);

CommandReply update_check_task(platform::App& app);
CommandReply update_install_task(platform::App& app);

// Set by the default restart before it asks the event loop to end; the start reads it once
// the exit handling ran.
extern std::atomic<bool> restart_requested;

}  // namespace tolvera
