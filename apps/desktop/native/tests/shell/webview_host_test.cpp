// The real window host under a private X server: the product's pages in WebKitGTK windows,
// a page invoking a command through the bridge and following a native event and coming back
// when its web process dies, a hidden page that loads when shown and gets what was sent to it
// meanwhile, the gates in front of the bridge, and a remote page that gets no bridge at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "platform/app_framework.hpp"
#include "platform/linux/backends.hpp"
#include "shell/context.hpp"
#include "support/child_process.hpp"
#include "support/one_page_server.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

// GTK, fontconfig and WebKit keep process-lifetime allocations that a leak check would report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
         "leak:libpango\nleak:libcairo\nleak:libatk\nleak:libepoxy\nleak:libX11\n";
}

namespace tolvera {
namespace {

using namespace std::chrono_literals;

// Runs `script` until it gives `expected` (JSON text) or the time is up; gives the last value.
std::string wait_for_script(platform::App& app, std::string_view label, std::string_view script,
                            std::string_view expected) {
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = app.evaluate_script(label, script);
    last = value ? *value : "error: " + value.error();
    if (value && *value == expected) break;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// Kills this process's children of that name (as /proc shows it); how many.
int kill_children_named(std::string_view name) {
  int killed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid() || line.substr(open + 1, close - open - 1) != name) continue;
    if (::kill(std::stoi(entry.path().filename().string()), SIGKILL) == 0) ++killed;
  }
  return killed;
}

// GTK and WebKit start once per process, so the host runs in a child of its own: the test
// then holds when repeated in one process.
void island_page_invokes_follows_events_and_only_app_pages_get_the_bridge();

TEST(WebviewHost, TheIslandPageInvokesFollowsEventsAndOnlyAppPagesGetTheBridge) {
  test::test_in_child(island_page_invokes_follows_events_and_only_app_pages_get_the_bridge);
}

void island_page_invokes_follows_events_and_only_app_pages_get_the_bridge() {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  const std::string data_home = (dir.path() / "data").string();
  const std::string cache_home = (dir.path() / "cache").string();
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", data_home.c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", cache_home.c_str());

  platform::AppContext context = build_app_context();
  if (context.assets.empty()) GTEST_SKIP() << "built without the pages";

  std::atomic<int> get_state_calls{0};
  std::atomic<int> other_calls{0};
  std::atomic<int> forged_calls{0};
  // The island polls the state too: it is answered with what the native side last announced.
  std::atomic<bool> announced_running{false};
  platform::AppBuilder builder;
  builder.invoke_handler([&](platform::App&, platform::CommandInvocation call,
                             platform::CommandResponder respond) {
    if (call.command == "get_state" && call.window_label == "main") {
      ++get_state_calls;
      // Answered from another thread, as the runtime's tasks do.
      const char* state = announced_running ? R"({"status":"running"})" : R"({"status":"idle"})";
      std::thread([respond, state] { respond(platform::CommandReply{state}); }).detach();
      return;
    }
    if (call.command == "bytes_probe") {
      // Raw bytes of the asked size: i mod 251, so a lost or shifted byte shows.
      const size_t size = nlohmann::json::parse(call.args_json).value("size", size_t{0});
      std::vector<uint8_t> bytes(size);
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
      // Answered from another thread, as the blocking pool answers a recording's WAV.
      std::thread([respond, bytes = std::move(bytes)]() mutable {
        respond(platform::CommandReply{platform::RawBytes{std::move(bytes)}});
      }).detach();
      return;
    }
    if (call.command == "forged_probe") ++forged_calls;
    ++other_calls;
    respond(std::unexpected("Command " + call.command + " not found"));
  });

  const auto start = std::chrono::steady_clock::now();
  auto built = platform::build_application(std::move(builder), std::move(context), {"test"});
  ASSERT_TRUE(built) << built.error();
  platform::App& app = (*built)->handle();

  test::OnePageServer http("<!doctype html><p id=remote>remote</p>");
  std::string shown, followed, recovered, held, held_once, forged, gated, remote, frame_uri,
      visible, raw_bytes;
  size_t distinct_pixels = 0;
  double shown_ms = 0, round_trip_ms = 0;
  int calls_before_forgery = 0, calls_after_forgery = 0;
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      const char* status =
          "return document.querySelector('[data-testid=engine-status]')?.textContent ?? null";
      shown = wait_for_script(app, "main", status, R"("idle")");
      shown_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
      auto is_visible = app.window_visible("main");
      visible = is_visible && *is_visible ? "yes" : "no";

      announced_running = true;
      EXPECT_TRUE(app.emit("vq://state", R"({"status":"running"})"));
      followed = wait_for_script(app, "main", status, R"("running")");

      // The page's web process dies: the page comes back in a new one and asks again.
      EXPECT_TRUE(app.evaluate_script("main", "window.beforeCrash = true; return true"));
      const auto killed = kill_children_named("WebKitWebProces");
      recovered = killed == 0 ? "no web process found"
                              : wait_for_script(app, "main",
                                                "if (window.beforeCrash) return 'old page';"
                                                " return document.querySelector("
                                                "'[data-testid=engine-status]')?.textContent",
                                                R"("running")");

      if (auto shot = app.snapshot("main")) {
        std::set<uint32_t> colours;
        for (size_t i = 0; i + 3 < shot->rgba.size(); i += 4)
          colours.insert(shot->rgba[i] << 16 | shot->rgba[i + 1] << 8 | shot->rgba[i + 2]);
        distinct_pixels = colours.size();
      }

      // A hidden window's page loads when the window shows; what is sent to it meanwhile
      // waits for the page to listen, the newest of each name. A payload's text arrives as
      // it was sent, whatever it holds.
      EXPECT_TRUE(app.show_window("agenda"));
      EXPECT_TRUE(app.emit_to("agenda", "test://held", R"({"n":1})"));
      EXPECT_TRUE(app.emit_to("agenda", "test://held", R"({"n":2,"t":"'\")};</script>é"})"));
      held = wait_for_script(
          app, "agenda",
          "const host = window.__TOLVERA_HOST__; if (!host) return null;"
          " if (window.heldProbe === undefined) { window.heldProbe = null;"
          " host.listen('test://held', (e) => {"
          " window.heldProbe = (window.heldProbe ?? '') + e.payload.n + (e.payload.t ?? '');"
          " }); }"
          " return window.heldProbe;",
          R"("2'\")};</script>é")");
      std::this_thread::sleep_for(300ms);
      auto once = app.evaluate_script("agenda", "return window.heldProbe");
      held_once = once ? *once : once.error();

      // A message without the window's secret, as a frame or a stray script would send it.
      calls_before_forgery = forged_calls;
      auto forgery =
          app.evaluate_script("main",
                              "try { await window.webkit.messageHandlers.tolvera.postMessage("
                              "{k:'invoke', cmd:'forged_probe', args:'{}'}); return 'answered'; }"
                              " catch (e) { return 'refused'; }");
      forged = forgery ? *forgery : forgery.error();
      calls_after_forgery = forged_calls;

      auto gate = app.evaluate_script(
          "main",
          "try { await window.__TOLVERA_HOST__.invoke('plugin:window|close', {}); return 'ok'; }"
          " catch (e) { return String(e); }");
      gated = gate ? *gate : gate.error();

      // A frame inside the app page: the injected script stays out of it.
      auto frame = app.evaluate_script(
          "main",
          "const f = document.createElement('iframe'); f.src = 'about:blank';"
          " document.body.appendChild(f); await new Promise(r => setTimeout(r, 200));"
          " const v = typeof f.contentWindow.__TOLVERA_HOST__; f.remove(); return v;");
      frame_uri = frame ? *frame : frame.error();

      auto timing =
          app.evaluate_script("main",
                              "const host = window.__TOLVERA_HOST__; for (let i = 0; i < 20; i++)"
                              " await host.invoke('get_state', {});"
                              " const n = 500; const t = performance.now();"
                              " for (let i = 0; i < n; i++) await host.invoke('get_state', {});"
                              " return (performance.now() - t) / n;");
      if (timing) round_trip_ms = std::strtod(timing->c_str(), nullptr);

      // Raw answers reach the page as a Uint8Array holding every byte, whatever their size.
      auto raw = app.evaluate_script(
          "main",
          "const host = window.__TOLVERA_HOST__; const out = [];"
          " for (const size of [0, 1, 2, 3, 300, 3000001]) {"
          "   const b = await host.invoke('bytes_probe', { size });"
          "   let wrong = -1;"
          "   if (b instanceof Uint8Array)"
          "     for (let i = 0; i < b.length; i++) if (b[i] !== i % 251) { wrong = i; break; }"
          "   out.push([b instanceof Uint8Array ? 'Uint8Array' : typeof b, b.length, wrong]"
          "     .join(' '));"
          " }"
          " return out.join(',');");
      raw_bytes = raw ? *raw : "error: " + raw.error();

      platform::WindowConfig meeting;
      meeting.label = "meeting";
      meeting.url = http.url("/room");
      meeting.visible = true;
      EXPECT_TRUE(app.create_window(meeting));
      remote = wait_for_script(app, "meeting",
                               "if (!document.getElementById('remote')) return 'loading';"
                               " return [typeof window.__TOLVERA_HOST__,"
                               " typeof (window.webkit && window.webkit.messageHandlers &&"
                               " window.webkit.messageHandlers.tolvera)].join('/');",
                               R"("undefined/undefined")");
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();

  EXPECT_EQ(shown, R"("idle")");
  EXPECT_EQ(visible, "yes");
  EXPECT_EQ(followed, R"("running")");
  EXPECT_EQ(recovered, R"("running")");
  EXPECT_EQ(held, R"("2'\")};</script>é")");
  EXPECT_EQ(held_once, R"("2'\")};</script>é")");
  EXPECT_GT(distinct_pixels, 2u) << "the island's screenshot is blank";
  EXPECT_EQ(forged, R"("refused")");
  EXPECT_EQ(calls_after_forgery, calls_before_forgery);
  EXPECT_NE(gated.find("not allowed"), std::string::npos) << gated;
  EXPECT_EQ(frame_uri, R"("undefined")");
  EXPECT_EQ(remote, R"("undefined/undefined")");
  EXPECT_EQ(raw_bytes, R"("Uint8Array 0 -1,Uint8Array 1 -1,Uint8Array 2 -1,Uint8Array 3 -1,)"
                       R"(Uint8Array 300 -1,Uint8Array 3000001 -1")");
  EXPECT_GE(get_state_calls.load(), 1);

  std::printf("[ figures ] start to island showing the state: %.0f ms\n", shown_ms);
  std::printf("[ figures ] get_state round trip through the bridge: %.3f ms\n", round_trip_ms);
}

void a_flood_of_partials_leaves_the_loop_answering_and_every_final_arrives();

TEST(WebviewHost, AFloodOfPartialsLeavesTheLoopAnsweringAndEveryFinalArrives) {
  test::test_in_child(a_flood_of_partials_leaves_the_loop_answering_and_every_final_arrives);
}

// Partials at 10,000 a second with a final every 100 events, as a swamped translation server
// sends them, while the test keeps asking the main loop for a turn.
void a_flood_of_partials_leaves_the_loop_answering_and_every_final_arrives() {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  const std::string data_home = (dir.path() / "data").string();
  const std::string cache_home = (dir.path() / "cache").string();
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", data_home.c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", cache_home.c_str());
  platform::AppContext context = build_app_context();
  if (context.assets.empty()) GTEST_SKIP() << "built without the pages";

  platform::AppBuilder builder;
  builder.invoke_handler(
      [](platform::App&, platform::CommandInvocation call, platform::CommandResponder respond) {
        if (call.command == "get_state")
          return respond(platform::CommandReply{R"({"status":"idle"})"});
        respond(std::unexpected("Command " + call.command + " not found"));
      });
  auto built = platform::build_application(std::move(builder), std::move(context), {"test"});
  ASSERT_TRUE(built) << built.error();
  platform::App& app = (*built)->handle();

  constexpr int kEvents = 20'000;  // two seconds
  constexpr int kFinalEvery = 100;
  int finals_sent = 0, partials_sent = 0, last_partial = -1;
  std::string listening, arrived;
  std::atomic<int> native_finals{0};
  double slowest_turn_ms = 0;
  int partials_seen = -1;
  app.listen("test://flood", [&](std::string_view payload) {
    if (payload.find("\"final\"") != std::string_view::npos) ++native_finals;
  });
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      listening = wait_for_script(
          app, "main",
          "const host = window.__TOLVERA_HOST__; if (!host) return false;"
          " if (!window.flood) { window.flood = {finals: 0, partials: 0, last: null};"
          " await host.listen('test://flood', (e) => { const f = window.flood;"
          " if (e.payload.final) f.finals++; else { f.partials++; f.last = e.payload.n; } }); }"
          " return true;",
          "true");
      std::atomic<bool> flooding{true};
      std::thread flood([&] {
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < kEvents; ++n) {
          if (n % 10 == 0) std::this_thread::sleep_until(next += 1ms);
          const std::string payload = R"({"n":)" + std::to_string(n) + "}";
          if (n % kFinalEvery == kFinalEvery - 1) {
            EXPECT_TRUE(
                app.emit("test://flood", R"({"final":true,"n":)" + std::to_string(n) + "}"));
            ++finals_sent;
          } else {
            EXPECT_TRUE(app.emit_latest("test://flood", "partial", payload));
            ++partials_sent;
            last_partial = n;
          }
        }
        flooding = false;
      });
      // The loop's answer to a job posted behind the flood's events.
      while (flooding) {
        const auto asked = std::chrono::steady_clock::now();
        std::atomic<bool> answered{false};
        (void)app.run_on_main_thread([&] { answered = true; });
        while (!answered) std::this_thread::sleep_for(1ms);
        slowest_turn_ms = std::max(slowest_turn_ms, std::chrono::duration<double, std::milli>(
                                                        std::chrono::steady_clock::now() - asked)
                                                        .count());
        std::this_thread::sleep_for(20ms);
      }
      flood.join();
      arrived = wait_for_script(
          app, "main", "return [window.flood.finals, window.flood.last].join('/')",
          "\"" + std::to_string(finals_sent) + "/" + std::to_string(last_partial) + "\"");
      auto partials = app.evaluate_script("main", "return window.flood.partials");
      if (partials) partials_seen = std::atoi(partials->c_str());
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();

  EXPECT_EQ(listening, "true");
  EXPECT_EQ(arrived, "\"" + std::to_string(finals_sent) + "/" + std::to_string(last_partial) + "\"")
      << "every final and the last partial reach the page";
  EXPECT_EQ(native_finals.load(), finals_sent);
  // Each partial was a script call of its own, and the loop fell seconds behind the flood;
  // the figure itself is the bench's (event_flood_bench), the margin here is for a loaded
  // machine.
  EXPECT_GT(partials_seen, 0);
  EXPECT_LT(partials_seen, partials_sent / 2) << "partials were not coalesced";
  EXPECT_LT(slowest_turn_ms, 5000.0) << "the main loop stalled under the flood";
  std::printf("[ figures ] partials the page got: %d of %d\n", partials_seen, partials_sent);
  std::printf("[ figures ] slowest main-loop turn during the flood: %.0f ms\n", slowest_turn_ms);
}

}  // namespace
}  // namespace tolvera
