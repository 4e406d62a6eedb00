// The onboarding's first-sentence step in the built program, its native side answering: the
// step's start button starts the test's own run at the translation-server peer (only the
// outgoing direction); the peer's translated sentence plays, the page follows the native
// status until the voice has played and ends the run itself, and the step then asks whether
// the user heard it (its footer's green confirmation in place of the skip).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "shell/host_rig.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 16 kHz mono PCM of a sine wave.
std::string sine_pcm(double seconds, double hz, double amplitude) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(std::lround(
        amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0)));
    std::memcpy(out.data() + i * 2, &v, 2);
  }
  return out;
}

// How many pixels of `p` pass `test` in the rows from `top` down.
size_t coloured_below(const platform::Pixels& p, uint32_t top, PixelTest test) {
  size_t n = 0;
  for (uint32_t y = top; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const size_t i = (static_cast<size_t>(y) * p.width + x) * 4;
      if (test(p.bgrx[i], p.bgrx[i + 1], p.bgrx[i + 2])) ++n;
    }
  return n;
}

// The peer's next "bye" on `conn` within `limit`.
bool bye_within(test::PeerConnection& conn, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    auto m = conn.next_text(500ms);
    if (m && json::parse(*m, nullptr, false).value("type", "") == "bye") return true;
  }
  return false;
}

TEST(OnboardingHost, TheFirstSentenceStepRunsTheTestAndAsksWhetherItWasHeard) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  std::string why;
  const std::string backend = rig.start_backend(why);
  ASSERT_EQ(why, "");
  // A new user's settings, the peer as the server: nobody is signed in, so no ticket is asked.
  rig.write_settings([&](Settings& s) {
    s.onboardingDone = false;
    s.serverUrl = rig.server().url();
  });
  rig.set_app_env("VQ_FORCE_PHASE", "onboarding:4");
  rig.set_app_env("LANG", "en_US.UTF-8");
  rig.start_app(backend);
  ASSERT_GT(rig.app_pid(), 0);

  std::optional<platform::TopLevelWindow> step;
  ASSERT_TRUE(wait_for([&] { return (step = rig.shown_sized(600, 720)).has_value(); }))
      << "no onboarding window\n"
      << rig.what_happened();
  // The step's start is its one green button; the footer offers only the skip.
  std::optional<Control> start;
  std::optional<platform::Pixels> ready;
  ASSERT_TRUE(wait_for([&] {
    ready = rig.capture(*step);
    return ready && (start = power_control(*ready, accent)).has_value();
  })) << "no start button on the step";
  keep_picture(ready, "first-sentence-ready");
  const uint32_t footer_top = ready->height - 90;
  EXPECT_LT(start->y, static_cast<int>(footer_top)) << "the green button is the footer's";
  ASSERT_TRUE(rig.click_at(*step, start->x, start->y));

  auto conn = rig.server().wait_connection(0, kLimit);
  ASSERT_TRUE(conn) << "the test's run never reached the peer\n" << rig.what_happened();
  auto hello = conn->wait_hello(kLimit);
  ASSERT_TRUE(hello) << rig.what_happened();
  EXPECT_EQ(json::parse(*hello)["mode"], "out");

  // The sentence and its translated voice; the page stops the run once the voice has played.
  std::this_thread::sleep_for(2s);  // the page saw the session ready and asks to speak
  conn->send_text(R"({"type":"sentence","seq":1,"src":"good morning","dst":"bom dia"})");
  conn->send_text(R"({"type":"audio_start","seq":1})");
  const std::string speech = sine_pcm(2.0, 440.0, 0.3);
  const auto sent = Clock::now();
  for (size_t at = 0; at < speech.size(); at += 640) conn->send_binary(speech.substr(at, 640));
  conn->send_text(R"({"type":"audio_end","seq":1})");
  // Without the native status the page would never end it; the watchdog would, 30 s on.
  ASSERT_TRUE(bye_within(*conn, 25s)) << "the page did not end the test\n" << rig.what_happened();
  EXPECT_GE(Clock::now() - sent, 2s) << "ended before the voice had played";
  conn->send_text(R"({"type":"bye"})");

  std::optional<platform::Pixels> heard;
  EXPECT_TRUE(wait_for([&] {
    heard = rig.capture(*step);
    return heard && coloured_below(*heard, footer_top, accent) > 400;
  })) << "the step never asked whether the sentence was heard";
  keep_picture(heard, "first-sentence-heard");
  rig.stop_app();
}

}  // namespace
}  // namespace tolvera
