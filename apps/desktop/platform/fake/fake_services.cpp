#include "platform_fake/fake_services.hpp"

#include "platform/protect.hpp"
#include "platform/utf8.hpp"

namespace tolvera::platform::fake {

std::optional<std::string> FakeEnvironment::var(std::string_view name) const {
  MutexLock lock(mutex_);
  auto it = vars_.find(name);
  // As on the real system: a value that is not UTF-8 counts as unset.
  if (it == vars_.end() || !utf8_valid(it->second)) return std::nullopt;
  return it->second;
}

std::string FakeEnvironment::ui_language() const {
  MutexLock lock(mutex_);
  return ui_language_;
}

std::optional<std::filesystem::path> FakeEnvironment::config_dir() const {
  MutexLock lock(mutex_);
  return config_dir_;
}

std::optional<std::filesystem::path> FakeEnvironment::cache_dir() const {
  MutexLock lock(mutex_);
  return cache_dir_;
}

void FakeEnvironment::set_cache_dir(std::optional<std::filesystem::path> dir) {
  MutexLock lock(mutex_);
  cache_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> FakeEnvironment::data_dir() const {
  MutexLock lock(mutex_);
  return data_dir_;
}

void FakeEnvironment::set(std::string name, std::string value) {
  MutexLock lock(mutex_);
  vars_.insert_or_assign(std::move(name), std::move(value));
}

void FakeEnvironment::unset(std::string_view name) {
  MutexLock lock(mutex_);
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

void FakeEnvironment::set_ui_language(std::string tag) {
  MutexLock lock(mutex_);
  ui_language_ = std::move(tag);
}

void FakeEnvironment::set_config_dir(std::optional<std::filesystem::path> dir) {
  MutexLock lock(mutex_);
  config_dir_ = std::move(dir);
}

void FakeEnvironment::set_data_dir(std::optional<std::filesystem::path> dir) {
  MutexLock lock(mutex_);
  data_dir_ = std::move(dir);
}

Timers::Id ManualTimers::after(Clock::Duration delay, std::function<void()> callback) {
  MutexLock lock(mutex_);
  Id id = next_++;
  timers_.emplace(std::make_pair(clock_.now() + delay, id), std::move(callback));
  return id;
}

bool ManualTimers::cancel(Id id) {
  MutexLock lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualTimers::advance(Clock::Duration duration) {
  const auto end = clock_.now() + duration;
  for (;;) {
    std::function<void()> callback;
    {
      MutexLock lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > end) break;
      auto it = timers_.begin();
      if (it->first.first > clock_.now()) clock_.advance(it->first.first - clock_.now());
      callback = std::move(it->second);
      timers_.erase(it);
    }
    callback();
  }
  if (clock_.now() < end) clock_.advance(end - clock_.now());
}

size_t ManualTimers::armed() const {
  MutexLock lock(mutex_);
  return timers_.size();
}

struct FakeServices::FaultSlot {
  Mutex mutex;
  KvSaveFault fault TOLVERA_GUARDED_BY(mutex);

  std::expected<void, std::string> operator()(const std::filesystem::path& file) {
    KvSaveFault f;
    {
      MutexLock lock(mutex);
      f = fault;
    }
    if (!f) return {};
    return f(file);
  }
};

// Forwards to a file store folder that restart() replaces, as the next start of the
// application would open its files afresh.
class FakeServices::RestartableStore final : public StoreFolder {
 public:
  explicit RestartableStore(std::function<std::shared_ptr<StoreFolder>()> make)
      : make_(std::move(make)), inner_(make_()) {}

  std::expected<std::filesystem::path, std::string> folder() const override {
    return current()->folder();
  }
  std::expected<std::filesystem::path, std::string> resolve(
      std::string_view file_name) const override {
    return current()->resolve(file_name);
  }
  std::expected<std::shared_ptr<KvStore>, std::string> open(std::string_view file_name) override {
    return current()->open(file_name);
  }
  std::expected<std::shared_ptr<KvStore>, std::string> open_path(
      const std::filesystem::path& file) override {
    return current()->open_path(file);
  }
  void close_path(const std::filesystem::path& file) override { current()->close_path(file); }
  void close_all() override { current()->close_all(); }

  void restart() {
    auto fresh = make_();
    MutexLock lock(mutex_);
    inner_ = std::move(fresh);
  }

 private:
  std::shared_ptr<StoreFolder> current() const {
    MutexLock lock(mutex_);
    return inner_;
  }

  const std::function<std::shared_ptr<StoreFolder>()> make_;
  mutable Mutex mutex_;
  std::shared_ptr<StoreFolder> inner_ TOLVERA_GUARDED_BY(mutex_);
};

FakeServices::FakeServices(const std::filesystem::path& root)
    : audio_(std::make_shared<FakeAudioHost>()),
      sessions_(std::make_shared<FakeAudioSessions>()),
      credentials_(std::make_shared<FakeCredentialStore>()),
      env_(std::make_shared<FakeEnvironment>()),
      clock_(std::make_shared<ManualClock>()),
      processes_(std::make_shared<FakeProcesses>()),
      timers_(std::make_shared<ManualTimers>(*clock_)),
      input_hook_(std::make_shared<FakeInputHook>()),
      tray_(std::make_shared<FakeTrayHost>()),
      fault_(std::make_shared<FaultSlot>()) {
  env_->set_config_dir(root / "config");
  env_->set_data_dir(root / "data");
  env_->set_cache_dir(root / "cache");
  store_ = std::make_shared<RestartableStore>([dir = root / "config", slot = fault_] {
    return file_store_folder(dir,
                             [slot](const std::filesystem::path& file) { return (*slot)(file); });
  });
  auto protection = folder_protection(store_);
  // Two workers are enough for tests and keep a test binary's thread count small.
  parts_ = ServiceParts{
      .audio = audio_,
      .audio_sessions = sessions_,
      .credentials = credentials_,
      .store = store_,
      .protection = std::move(protection),
      .env = env_,
      .clock = clock_,
      .processes = processes_,
      .runtime = std::make_shared<Runtime>(timers_, 2),
      .input_hook = input_hook_,
      .tray = tray_,
  };
  services_ = std::make_shared<Services>(parts_);
}

FakeServices::~FakeServices() = default;

void FakeServices::set_save_fault(KvSaveFault fault) {
  MutexLock lock(fault_->mutex);
  fault_->fault = std::move(fault);
}

void FakeServices::restart_store() {
  store_->restart();
}

}  // namespace tolvera::platform::fake
