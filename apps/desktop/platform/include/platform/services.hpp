#pragma once
// Everything the application reaches of the machine, bundled in one object that is built
// once per process (by the backends' factory) or once per test (platform_fake/fake_services.hpp)
// and handed down: as app.services() where there is an application handle, as `const Services&` (or
// just the one interface needed) elsewhere. Nothing in the product reaches the platform through a
// process-wide function, so two bundles can live side by side in one test.
//
// Thread contract: the bundle and its parts are immutable after construction and may be
// used from any thread; each part documents its own locking.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace tolvera::platform {

class AudioHost;
class AudioSessions;
class CredentialStore;
class KvStore;
class Processes;
class Clock;
class InputHook;
class Runtime;
class TrayHost;

// The folder of the JSON key-value store files ("settings.json", "auth.json", ...): one
// shared KvStore instance per file within the bundle.
class StoreFolder {
 public:
  virtual ~StoreFolder() = default;
  // The folder itself (not created); an error when it cannot be determined.
  virtual std::expected<std::filesystem::path, std::string> folder() const = 0;
  // Full path of `file_name` in the folder.
  virtual std::expected<std::filesystem::path, std::string> resolve(
      std::string_view file_name) const = 0;
  virtual std::expected<std::shared_ptr<KvStore>, std::string> open(std::string_view file_name) = 0;
  // A store at an explicit path (same instance rules, keyed by the absolute path).
  virtual std::expected<std::shared_ptr<KvStore>, std::string> open_path(
      const std::filesystem::path& file) = 0;
  // Forgets the instance of `file`; holders of the old instance keep it, detached.
  virtual void close_path(const std::filesystem::path& file) = 0;
  // Releases every instance; later opens fail, as while the application exits.
  virtual void close_all() = 0;
};

// Protection of secrets at rest, bound to one store folder (its key lives there). The
// protected form is a JSON object, so a reader tells it apart from a plain JSON string.
class Protection {
 public:
  virtual ~Protection() = default;
  virtual std::expected<nlohmann::json, std::string> protect(std::string_view plain) const = 0;
  // Errors for another user's data, damage, or a value that is not a protected form.
  virtual std::expected<std::string, std::string> unprotect(const nlohmann::json& value) const = 0;
};

// True when `value` has the shape of a protected form (whether or not it can be opened).
bool is_protected_form(const nlohmann::json& value);

struct ServiceParts {
  std::shared_ptr<AudioHost> audio;
  std::shared_ptr<AudioSessions> audio_sessions;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<StoreFolder> store;
  std::shared_ptr<Protection> protection;
  std::shared_ptr<Environment> env;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Processes> processes;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<InputHook> input_hook;
  std::shared_ptr<TrayHost> tray;  // optional: none where the desktop has no tray
};

class Services {
 public:
  // Every part is required.
  explicit Services(ServiceParts parts);

  AudioHost& audio() const { return *parts_.audio; }
  AudioSessions& audio_sessions() const { return *parts_.audio_sessions; }
  CredentialStore& credentials() const { return *parts_.credentials; }
  const std::shared_ptr<CredentialStore>& credentials_ptr() const { return parts_.credentials; }
  StoreFolder& store() const { return *parts_.store; }
  const Protection& protection() const { return *parts_.protection; }
  const Environment& env() const { return *parts_.env; }
  Clock& clock() const { return *parts_.clock; }
  Processes& processes() const { return *parts_.processes; }
  Runtime& runtime() const { return *parts_.runtime; }
  InputHook& input_hook() const { return *parts_.input_hook; }
  const std::shared_ptr<TrayHost>& tray() const { return parts_.tray; }

 private:
  ServiceParts parts_;
};

}  // namespace tolvera::platform
