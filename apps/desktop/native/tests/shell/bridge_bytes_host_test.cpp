// The program's commands whose answers are bytes, called from its own page through the real
// window host and bridge under a private X server, on scripted devices: a recording's WAV
// arrives as a Uint8Array that an <audio> element plays for the recording's length, and the
// camera's preview as the frame's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/vcam/state.hpp"
#include "platform/app_framework.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_services.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

// GTK, fontconfig and WebKit keep process-lifetime allocations that a leak check would report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
         "leak:libpango\nleak:libcairo\nleak:libatk\nleak:libepoxy\nleak:libX11\n"
         "leak:libgst\n";
}

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::SampleFormat;

// Runs `script` in the island's page once the bridge is there; its value as JSON, or the error.
nlohmann::json in_page(platform::App& app, std::string_view script) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ready = app.evaluate_script("main", "return typeof window.__TOLVERA_HOST__");
    if (ready && *ready == R"("object")") break;
    std::this_thread::sleep_for(50ms);
  }
  auto value = app.evaluate_script("main", script);
  if (!value) return {{"error", value.error()}};
  return nlohmann::json::parse(*value, nullptr, false);
}

// What the page holds of an answer: its type, and for bytes their length and first letters.
constexpr const char* kDescribe = R"JS(
  const describe = (v) => v instanceof Uint8Array
      ? { type: "Uint8Array", length: v.length, head: String.fromCharCode(...v.slice(0, 4)) }
      : { type: v === null ? "null" : Object.prototype.toString.call(v) };
)JS";

void bytes_reach_the_page_as_bytes();

// GTK and WebKit start once per process: the window host runs in a child of its own.
TEST(BridgeBytesHost, ARecordingsWavAndTheCameraPreviewReachThePageAsBytes) {
  test::test_in_child(bytes_reach_the_page_as_bytes);
}

void bytes_reach_the_page_as_bytes() {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string().c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");

  platform::AppContext context = build_app_context();
  if (context.assets.empty()) GTEST_SKIP() << "built without the pages";
  std::erase_if(context.windows, [](const platform::WindowConfig& w) { return w.label != "main"; });
  ASSERT_EQ(context.windows.size(), 1u);
  platform::fake::FakeServices services(dir.path() / "store");
  auto& audio = services.audio();
  audio.add_endpoint(AudioDirection::Input,
                     {.id = "mic", .name = "USB Mic", .config = {{16000, 1, SampleFormat::I16}}});
  audio.set_default(AudioDirection::Input, "mic");
  audio.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
  audio.set_default(AudioDirection::Output, "spk");
  platform::AppBuilder builder = make_app_builder(services.shared());
  // Only the commands and the bridge are under test: no tray, shortcut, loops or links.
  builder.setup([](platform::App&) -> std::expected<void, std::string> { return {}; });
  auto built = platform::build_application(std::move(builder), std::move(context), {"test"});
  ASSERT_TRUE(built) << built.error();
  platform::App& app = (*built)->handle();

  nlohmann::json started, wav, no_preview, preview;
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      started = in_page(app,
                        "try { return await window.__TOLVERA_HOST__.invoke('calib_start', {}); }"
                        " catch (e) { return { error: String(e) }; }");
      // 1.5 s of a steady tone at 16 kHz: 36000 samples once resampled to 24 kHz.
      std::vector<int16_t> tone(24000);
      for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(i % 40 < 20 ? 3000 : -3000);
      if (auto stream = audio.last_stream()) (void)stream->push_i16(tone);
      wav = in_page(app, std::string(kDescribe) + R"JS(
        const host = window.__TOLVERA_HOST__;
        try {
          await host.invoke("calib_stop", {});
          const bytes = await host.invoke("calib_wav", {});
          const out = describe(bytes);
          if (!(bytes instanceof Uint8Array)) return out;
          out.dataBytes = new DataView(bytes.buffer, bytes.byteOffset).getUint32(40, true);
          // What the review does with it: a Blob an <audio> element plays.
          const blob = new Blob([bytes], { type: "audio/wav" });
          out.blobSize = blob.size;
          const audio = new Audio(URL.createObjectURL(blob));
          out.durationS = await new Promise((resolve) => {
            audio.onloadedmetadata = () => resolve(audio.duration);
            audio.onerror = () => resolve("error " + (audio.error && audio.error.code));
          });
          return out;
        } catch (e) { return { error: String(e) }; }
      )JS");
      const std::string preview_script = std::string(kDescribe) + R"JS(
        const v = await window.__TOLVERA_HOST__.invoke("vcam_preview", {});
        const out = describe(v);
        if (v instanceof Uint8Array) out.sevens = v.every((b) => b === 7);
        return out;
      )JS";
      no_preview = in_page(app, preview_script);
      app.state<VcamShared>().preview.with([](auto& p) { p.assign(320 * 180 * 4, 7); });
      preview = in_page(app, preview_script);
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();

  EXPECT_EQ(started.value("device", ""), "USB Mic") << started.dump();
  EXPECT_EQ(wav.value("type", ""), "Uint8Array") << wav.dump();
  EXPECT_EQ(wav.value("head", ""), "RIFF") << wav.dump();
  // The resampler may end a sample or two short of the exact count.
  EXPECT_NEAR(wav.value("dataBytes", 0), 36000 * 2, 8) << wav.dump();
  EXPECT_EQ(wav.value("length", 0), 44 + wav.value("dataBytes", 0)) << wav.dump();
  EXPECT_EQ(wav.value("blobSize", 0), wav.value("length", -1)) << wav.dump();
  ASSERT_TRUE(wav.contains("durationS") && wav["durationS"].is_number()) << wav.dump();
  EXPECT_NEAR(wav["durationS"].get<double>(), 1.5, 0.01);
  EXPECT_EQ(no_preview.value("type", ""), "null") << no_preview.dump();
  EXPECT_EQ(preview.value("type", ""), "Uint8Array") << preview.dump();
  EXPECT_EQ(preview.value("length", 0), 320 * 180 * 4) << preview.dump();
  EXPECT_EQ(preview.value("sevens", false), true) << preview.dump();
}

// The program's peak memory in bytes (VmHWM), after `reset` started a new measure.
uint64_t peak_memory(bool reset = false) {
  if (reset) std::ofstream("/proc/self/clear_refs", std::ios::in | std::ios::out) << "5";
  const std::string status = test::read_text("/proc/self/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

void oversized_arguments_cost_nothing();

// Arguments over the dispatcher's 16 MiB are refused before they reach the program: a page
// could otherwise make it hold several copies of them first.
TEST(BridgeBytesHost, OversizedArgumentsAreRefusedBeforeTheProgramHoldsThem) {
  test::test_in_child(oversized_arguments_cost_nothing);
}

void oversized_arguments_cost_nothing() {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string().c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");

  platform::AppContext context = build_app_context();
  if (context.assets.empty()) GTEST_SKIP() << "built without the pages";
  std::erase_if(context.windows, [](const platform::WindowConfig& w) { return w.label != "main"; });
  platform::fake::FakeServices services(dir.path() / "store");
  platform::AppBuilder builder = make_app_builder(services.shared());
  builder.setup([](platform::App&) -> std::expected<void, std::string> { return {}; });
  auto built = platform::build_application(std::move(builder), std::move(context), {"test"});
  ASSERT_TRUE(built) << built.error();
  platform::App& app = (*built)->handle();

  nlohmann::json small, large, large_bytes;
  uint64_t before = 0, after = 0;
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      small = in_page(app, R"JS(
        try { return await window.__TOLVERA_HOST__.invoke("vcam_set_overlay",
                                                          { rgba: [1, 2, 3, 4], width: 1, height: 1 }); }
        catch (e) { return { error: String(e) }; })JS");
      // Made in the page before the measure starts: only what crosses to the program counts.
      (void)in_page(app, R"JS(window.bigArgs = { rgba: "x".repeat(40 << 20), width: 1, height: 1 };
        window.bigBytes = new Uint8Array(20 << 20); return null;)JS");
      before = peak_memory(true);
      large = in_page(app, R"JS(
        try { await window.__TOLVERA_HOST__.invoke("vcam_set_overlay", window.bigArgs); return null; }
        catch (e) { return { error: String(e) }; })JS");
      large_bytes = in_page(app, R"JS(
        try { await window.__TOLVERA_HOST__.invoke("vcam_preview", window.bigBytes); return null; }
        catch (e) { return { error: String(e) }; })JS");
      after = peak_memory();
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();

  EXPECT_EQ(small, true) << small.dump();
  EXPECT_EQ(large.value("error", ""),
            "invalid args for command `vcam_set_overlay`: the arguments could not be read: more "
            "than 16 MiB")
      << large.dump();
  EXPECT_EQ(large_bytes.value("error", ""),
            "invalid args for command `vcam_preview`: the arguments could not be read: more "
            "than 16 MiB")
      << large_bytes.dump();
  // Without the early refusal the 40 MiB text arrives, and is copied, several times over.
  EXPECT_LT(after - before, uint64_t{24} << 20) << "peak grew from " << before << " to " << after;
}

}  // namespace
}  // namespace tolvera
