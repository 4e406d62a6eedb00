// The synchronous commands the pages call every minute, through the real dispatcher on the
// main thread. Targets: every one answers within 1 ms; a settings patch (load, merge, atomic
// save, event) within 5 ms. The store lives in a temporary folder on the real file system.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <random>

#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace tolvera;

std::filesystem::path fresh_dir() {
  std::random_device random;
  auto dir =
      std::filesystem::temp_directory_path() / ("page-commands-bench-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

struct Rig {
  Rig() { (void)application.start(); }
  ~Rig() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Main-thread commands answer before the dispatcher returns.
  bool call(const std::string& name, const std::string& args) {
    bool answered = false;
    platform::CommandInvocation invocation;
    invocation.window_label = "main";
    invocation.command = name;
    invocation.args_json = args;
    invoke_dispatcher(application.handle(), std::move(invocation),
                      [&](std::expected<platform::CommandReply, std::string> reply) {
                        answered = reply.has_value();
                      });
    return answered;
  }

  std::filesystem::path dir = fresh_dir();
  platform::fake::FakeServices fake{dir};
  platform::fake::FakeApplication application{make_app_builder(fake.shared())};
};

void BM_Command(benchmark::State& state, const char* name, const char* args) {
  Rig rig;
  for (auto _ : state) {
    if (!rig.call(name, args)) {
      state.SkipWithError("the command failed");
      break;
    }
    // The recorded events would otherwise grow with every iteration.
    rig.application.handle().clear_events();
  }
}

BENCHMARK_CAPTURE(BM_Command, get_settings, "get_settings", "{}")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Command, app_info, "app_info", "{}")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Command, get_runtime, "get_runtime", "{}")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Command, new_sala_id, "new_sala_id", "{}")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Command, get_original_mode, "get_original_mode", "{}")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Command, save_settings_patch, "save_settings_patch",
                  R"({"patch":{"uiLocale":"en-US","barOpacity":90}})")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Command, notifications_read, "notifications_update", R"({"op":"read"})")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
