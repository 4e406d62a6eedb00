// The main loop under a flood of page events: partials at 10,000 a second for 10 s, with a
// final every 100 events, sent to the island's page in a real window host on a private Xvfb,
// while a thread keeps posting a job to the main loop and timing its turn. Reports the
// slowest and median turn (the loop should answer within 100 ms throughout) and how many
// partials the page was handed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_framework.hpp"
#include "platform/linux/backends.hpp"
#include "shell/context.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace tolvera;
using namespace std::chrono_literals;

struct Flood {
  double slowest_ms = 0, median_ms = 0;
  double page_partials = 0;
  std::string error;
};

std::string page_value(platform::App& app, std::string_view script) {
  auto value = app.evaluate_script("main", script);
  return value ? *value : "";
}

Flood flood_once(std::chrono::seconds length) {
  Flood out;
  test::Xvfb xvfb;
  if (!xvfb.ok()) return {0, 0, 0, "no private X server: " + xvfb.error()};
  test::TempDir dir;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  platform::AppContext context = build_app_context();
  if (context.assets.empty()) return {0, 0, 0, "built without the pages"};
  platform::AppBuilder builder;
  builder.invoke_handler(
      [](platform::App&, platform::CommandInvocation call, platform::CommandResponder respond) {
        if (call.command == "get_state")
          return respond(platform::CommandReply{R"({"status":"idle"})"});
        respond(std::unexpected("Command " + call.command + " not found"));
      });
  auto built = platform::build_application(std::move(builder), std::move(context), {"bench"});
  if (!built) return {0, 0, 0, built.error()};
  platform::App& app = (*built)->handle();
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      const auto ready_by = std::chrono::steady_clock::now() + 60s;
      while (page_value(app,
                        "const host = window.__TOLVERA_HOST__; if (!host) return false;"
                        " if (!window.flood) { window.flood = {partials: 0};"
                        " await host.listen('test://flood', (e) => {"
                        " if (!e.payload.final) window.flood.partials++; }); }"
                        " return true;") != "true") {
        if (std::chrono::steady_clock::now() > ready_by) {
          out.error = "the page did not start";
          return app.exit(0);
        }
        std::this_thread::sleep_for(50ms);
      }
      std::atomic<bool> flooding{true};
      std::thread sender([&] {
        const int events = static_cast<int>(length.count()) * 10'000;
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < events; ++n) {
          if (n % 10 == 0) std::this_thread::sleep_until(next += 1ms);
          const std::string payload = R"({"n":)" + std::to_string(n) + "}";
          if (n % 100 == 99)
            (void)app.emit("test://flood", R"({"final":true})");
          else
            (void)app.emit_latest("test://flood", "partial", payload);
        }
        flooding = false;
      });
      std::vector<double> turns;
      while (flooding) {
        const auto asked = std::chrono::steady_clock::now();
        std::atomic<bool> answered{false};
        (void)app.run_on_main_thread([&] { answered = true; });
        while (!answered) std::this_thread::sleep_for(100us);
        turns.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                .count());
        std::this_thread::sleep_for(10ms);
      }
      sender.join();
      std::sort(turns.begin(), turns.end());
      if (!turns.empty()) {
        out.slowest_ms = turns.back();
        out.median_ms = turns[turns.size() / 2];
      }
      std::this_thread::sleep_for(1s);
      out.page_partials =
          std::strtod(page_value(app, "return window.flood.partials").c_str(), nullptr);
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  if (!code) out.error = code.error();
  return out;
}

void BM_MainLoopUnderAPartialsFlood(benchmark::State& state) {
  Flood flood;
  for (auto _ : state) flood = flood_once(10s);
  if (!flood.error.empty()) return state.SkipWithError(flood.error.c_str());
  state.counters["slowest_turn_ms"] = flood.slowest_ms;
  state.counters["median_turn_ms"] = flood.median_ms;
  state.counters["page_partials"] = flood.page_partials;
  state.counters["partials_sent"] = 99'000;
}
BENCHMARK(BM_MainLoopUnderAPartialsFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
