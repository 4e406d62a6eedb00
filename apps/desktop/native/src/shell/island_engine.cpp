#include "shell/island_engine.hpp"

#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/status.hpp"
#include "shell/meeting.hpp"

namespace tolvera {
namespace {

class AppEngine final : public ShellEngine {
 public:
  explicit AppEngine(platform::App& app) : app_(app) {}
  bool running() override { return engine_is_running(record()); }
  bool room_run() override { return engine_status_snapshot(record()).sala.has_value(); }
  bool first_test() override { return record().firstTest.load(); }
  void stop_now() override { engine_stop_now(record()); }
  std::expected<void, std::string> start() override {
    auto started = start_translation_pipeline(app_, std::nullopt);
    if (!started) return std::unexpected(started.error().text);
    return {};
  }

 private:
  EngineRecord& record() { return *app_.state<EngSlot>().get(app_); }
  platform::App& app_;
};

}  // namespace

std::shared_ptr<ShellEngine> shell_engine(platform::App& app) {
  auto slot = app.state<MeetingState>().engine.lock();
  if (!*slot) *slot = std::make_shared<AppEngine>(app);
  return *slot;
}

void set_shell_engine(platform::App& app, std::shared_ptr<ShellEngine> engine) {
  *app.state<MeetingState>().engine.lock() = std::move(engine);
}

}  // namespace tolvera
