#pragma once
// A Services bundle of fakes, one per test: a scripted audio host and sessions, an in-memory
// credential store, a store folder in the test's own directory (with its own protection key),
// an environment from a map, a manual clock and a runtime whose timers run on that clock.
// Nothing here touches process-wide state, so tests can run repeated and shuffled, and two
// bundles can live side by side.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/kv_store.hpp"
#include "platform/runtime.hpp"
#include "platform/services.hpp"
#include "platform/sync.hpp"
#include "platform_fake/audio_sessions.hpp"
#include "platform_fake/fake_audio.hpp"
#include "platform_fake/fake_credentials.hpp"
#include "platform_fake/fake_input_hook.hpp"
#include "platform_fake/fake_tray.hpp"
#include "platform_fake/manual_clock.hpp"
#include "platform_fake/processes.hpp"

namespace tolvera::platform::fake {

class FakeEnvironment final : public Environment {
 public:
  std::optional<std::string> var(std::string_view name) const override;
  std::string ui_language() const override;
  std::optional<std::filesystem::path> config_dir() const override;
  std::optional<std::filesystem::path> data_dir() const override;
  std::optional<std::filesystem::path> cache_dir() const override;

  void set(std::string name, std::string value);
  void unset(std::string_view name);
  void set_ui_language(std::string tag);
  void set_config_dir(std::optional<std::filesystem::path> dir);
  void set_data_dir(std::optional<std::filesystem::path> dir);
  void set_cache_dir(std::optional<std::filesystem::path> dir);

 private:
  mutable Mutex mutex_;
  std::map<std::string, std::string, std::less<>> vars_ TOLVERA_GUARDED_BY(mutex_);
  std::string ui_language_ TOLVERA_GUARDED_BY(mutex_) = "en-US";
  std::optional<std::filesystem::path> config_dir_ TOLVERA_GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> data_dir_ TOLVERA_GUARDED_BY(mutex_);
  std::optional<std::filesystem::path> cache_dir_ TOLVERA_GUARDED_BY(mutex_);
};

// Timers on a ManualClock: callbacks fire on the caller's thread while advance() moves the
// clock past them, in due order (also ones armed by callbacks), each with the clock at its
// due time.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(ManualClock& clock) : clock_(clock) {}
  Id after(Clock::Duration delay, std::function<void()> callback) override;
  bool cancel(Id id) override;
  void advance(Clock::Duration duration);
  size_t armed() const;

 private:
  ManualClock& clock_;
  mutable Mutex mutex_;
  Id next_ TOLVERA_GUARDED_BY(mutex_) = 1;
  std::map<std::pair<Clock::TimePoint, Id>, std::function<void()>> timers_
      TOLVERA_GUARDED_BY(mutex_);
};

class FakeServices {
 public:
  // `root` is the test's temporary folder: the store folder is root/config, the data folder
  // root/data.
  explicit FakeServices(const std::filesystem::path& root);
  ~FakeServices();

  Services& services() { return *services_; }
  // The parts of the bundle, for a test that builds a variant with one part replaced.
  const ServiceParts& parts() const { return parts_; }
  const std::shared_ptr<Services>& shared() const { return services_; }

  FakeAudioHost& audio() { return *audio_; }
  FakeAudioSessions& audio_sessions() { return *sessions_; }
  FakeCredentialStore& credentials() { return *credentials_; }
  FakeEnvironment& env() { return *env_; }
  ManualClock& clock() { return *clock_; }
  FakeInputHook& input_hook() { return *input_hook_; }
  FakeTrayHost& tray() { return *tray_; }
  FakeProcesses& processes() { return *processes_; }
  ManualTimers& timers() { return *timers_; }
  // Moves the clock and fires due timers.
  void advance(Clock::Duration duration) { timers_->advance(duration); }
  // Every save of the store folder asks `fault` just before replacing its file; an empty
  // function removes it.
  void set_save_fault(KvSaveFault fault);
  // Forgets every open store instance (and a close_all), as the next start of the
  // application would: later opens read the files afresh.
  void restart_store();

 private:
  std::shared_ptr<FakeAudioHost> audio_;
  std::shared_ptr<FakeAudioSessions> sessions_;
  std::shared_ptr<FakeCredentialStore> credentials_;
  std::shared_ptr<FakeEnvironment> env_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<FakeProcesses> processes_;
  std::shared_ptr<ManualTimers> timers_;
  std::shared_ptr<FakeInputHook> input_hook_;
  std::shared_ptr<FakeTrayHost> tray_;
  struct FaultSlot;
  class RestartableStore;
  std::shared_ptr<FaultSlot> fault_;
  std::shared_ptr<RestartableStore> store_;
  ServiceParts parts_;
  std::shared_ptr<Services> services_;
};

}  // namespace tolvera::platform::fake
