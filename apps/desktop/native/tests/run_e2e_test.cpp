// A whole translation run in-process: the application's dispatcher, the real audio supervisor
// on a private PulseAudio daemon (a tone played into a null sink is the microphone; the
// virtual cable is a null sink recorded from its monitor) and the translation-server peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/devices.hpp"
#include "engine/audio_thread.hpp"
#include "engine/call_opener.hpp"
#include "engine/pipeline.hpp"
#include "engine/record.hpp"
#include "engine/stop.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "peers/translation_server.hpp"
#include "platform/pulse_audio.hpp"
#include "platform/runtime.hpp"
#include "platform_fake/fake_app.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/store.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kQuietDb = -40.0;

double rms_db(std::span<const int16_t> samples) {
  double sum = 0.0;
  for (int16_t x : samples) sum += static_cast<double>(x) * x;
  const double mean = sum / static_cast<double>(std::max<size_t>(samples.size(), 1));
  return 10.0 * std::log10(std::max(mean, 1e-3) / (32768.0 * 32768.0));
}

std::vector<int16_t> to_samples(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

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

// Levels of consecutive 20 ms windows (320 samples at 16 kHz).
std::vector<double> window_levels(std::span<const int16_t> samples) {
  std::vector<double> out;
  for (size_t at = 0; at + 320 <= samples.size(); at += 320)
    out.push_back(rms_db(samples.subspan(at, 320)));
  return out;
}

// The loud windows: their count and median level.
struct Loud {
  size_t windows = 0;
  double median_db = -90.0;
};
Loud loud_part(std::vector<double> levels) {
  std::erase_if(levels, [](double db) { return db < kQuietDb; });
  Loud out{levels.size(), -90.0};
  if (levels.empty()) return out;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  out.median_db = levels[levels.size() / 2];
  return out;
}

class RunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!daemon_.running()) GTEST_SKIP() << daemon_.error();
    auto loaded = daemon_.pactl({"load-module", "module-null-sink", "sink_name=feed", "rate=48000",
                                 "channels=1", "sink_properties=device.description=Feed"});
    ASSERT_TRUE(loaded) << loaded.error();
    // What plays into "feed" is the microphone: a plain source over its monitor.
    auto remapped =
        daemon_.pactl({"load-module", "module-remap-source", "master=feed.monitor",
                       "source_name=feedmic", "source_properties=device.description=Feed-Mic"});
    ASSERT_TRUE(remapped) << remapped.error();
    ASSERT_TRUE(daemon_.pactl({"set-default-source", "feedmic"}));

    platform::ServiceParts parts = fake_.parts();
    parts.audio = platform::make_pulse_audio_host({daemon_.server()});
    parts.clock = platform::make_system_clock();
    parts.runtime = std::make_shared<platform::Runtime>();
    services_ = std::make_shared<platform::Services>(parts);
    application_.emplace(make_app_builder(services_));
    ASSERT_TRUE(application_->start());
    platform::App& app = application_->handle();
    app.state<AudioSupervisorSlot>().start = audio_supervisor_start([&app] {
      platform::Services& s = app.services();
      return SupervisorEnv{
          .audio = audio_devices(app),
          .clock = s.clock(),
          .processes = s.processes(),
          .callOpener = call_audio_opener(CallOpenerEnv{.audio = audio_devices(app),
                                                        .sessions = s.audio_sessions(),
                                                        .clock = s.clock(),
                                                        .processes = &s.processes(),
                                                        .ownPid = s.processes().self_pid()}),
          .processing = webrtc_processing(),
          .probe = {}};
    });

    Settings settings;
    settings.serverUrl = server_.url();
    settings.translateOut = true;
    settings.translateIn = false;
    // The levels checked below are the source's own.
    settings.micAgc = false;
    settings.noiseSuppression = false;
    settings.echoCancel = false;
    ASSERT_TRUE(settings_save(app, settings));
    dispatcher_.emplace(
        DispatchExecutors{
            [this](std::function<void()> f) { services_->runtime().spawn(std::move(f)); },
            [this](std::function<void()> f) { services_->runtime().spawn_blocking(std::move(f)); }},
        builtin_command_bodies());
  }
  void TearDown() override {
    if (application_) engine_stop(*record());
  }

  CommandReply command(std::string name) {
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto got = answer->get_future();
    EXPECT_TRUE(dispatcher_->dispatch(
        application_->handle(), platform::CommandInvocation{"main", name, "{}"},
        [answer](std::expected<platform::CommandReply, std::string> r) {
          if (!r) return answer->set_value(std::unexpected(std::move(r.error())));
          auto* text = std::get_if<std::string>(&*r);
          answer->set_value(text ? CommandReply(std::move(*text)) : std::unexpected("raw bytes"));
        }));
    if (got.wait_for(60s) != std::future_status::ready) return std::unexpected("no answer");
    return got.get();
  }
  std::shared_ptr<EngineRecord> record() {
    return application_->handle().state<EngSlot>().get(application_->handle());
  }
  PlaybackQueuePtr cable_queue() {
    auto r = record();
    std::lock_guard lock(r->engineMutex);
    return r->run ? r->run->outQueue : nullptr;
  }
  CaptureMetersPtr mic_meters() {
    auto r = record();
    std::lock_guard lock(r->engineMutex);
    return r->run ? r->run->micMeters : nullptr;
  }
  std::string fixture(const std::string& name, std::vector<std::string> args) {
    const std::string path = (dir_.path() / name).string();
    args.insert(args.begin() + 1, {"-r", "48000", "-c", "1", "-b", "16", path});
    auto made = test::run_program("/usr/bin/sox", args);
    EXPECT_TRUE(made.exited && made.exit_code == 0) << made.err;
    return path;
  }

  test::LogCapture logs_;
  test::TempDir dir_;
  test::PulseDaemon daemon_;
  test::TranslationServer server_;
  platform::fake::FakeServices fake_{dir_.path()};
  std::shared_ptr<platform::Services> services_;
  std::optional<platform::fake::FakeApplication> application_;
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(RunEndToEnd, MicrophoneToPeerAndPeerToCable) {
  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  auto state = json::parse(*command("get_state"));
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["room"].get<std::string>().size(), 12u);

  auto conn = server_.wait_connection(0, 20s);
  ASSERT_TRUE(conn);
  auto hello = conn->wait_hello(20s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["type"], "hello");

  // A source sending only zeros is reopened once, about 2 s into the run; the tone comes
  // after that so the reopening cannot cut it.
  const auto reopen_until = Clock::now() + 30s;
  while (!logs_.contains("microfone reaberto") && Clock::now() < reopen_until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(logs_.contains("microfone reaberto"));

  // ---- Microphone to the wire: 2 s of 1 kHz at a quarter of full scale ----
  const std::string tone = fixture("tone.wav", {"-n", "synth", "2", "sine", "1000", "vol", "0.25"});
  std::atomic<bool> collecting{true};
  std::vector<int16_t> received;
  std::vector<size_t> sizes;
  std::optional<Clock::time_point> first_loud_frame;
  std::thread reader([&] {
    while (collecting) {
      auto m = conn->next(200ms);
      if (!m || m->kind != test::PeerMessage::Kind::Binary) continue;
      auto samples = to_samples(m->data);
      if (!first_loud_frame && rms_db(samples) > kQuietDb) first_loud_frame = Clock::now();
      sizes.push_back(m->data.size());
      received.insert(received.end(), samples.begin(), samples.end());
    }
  });
  // When the tone's first samples reach the capture's processing thread.
  auto meters = mic_meters();
  ASSERT_TRUE(meters);
  const uint64_t nonSilentBefore = meters->nonSilentSamples.load();
  std::optional<Clock::time_point> first_block;
  std::thread watcher([&] {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && meters->nonSilentSamples.load() == nonSilentBefore)
      std::this_thread::sleep_for(200us);
    first_block = Clock::now();
  });
  auto played = test::run_program("/usr/bin/paplay", {"--device=feed", tone});
  EXPECT_TRUE(played.exited && played.exit_code == 0) << played.err;
  watcher.join();
  std::this_thread::sleep_for(1s);
  collecting = false;
  reader.join();

  ASSERT_FALSE(sizes.empty());
  EXPECT_TRUE(std::ranges::all_of(sizes, [](size_t n) { return n == 640; }));
  const Loud mic = loud_part(window_levels(received));
  // 2 s = 100 frames; the edges may split a frame and a loaded machine may drop a few.
  EXPECT_NEAR(static_cast<double>(mic.windows), 100.0, 6.0);
  EXPECT_NEAR(mic.median_db, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.5);
  if (first_block && first_loud_frame)
    RecordProperty(
        "mic_block_to_wire_ms",
        std::to_string(
            std::chrono::duration<double, std::milli>(*first_loud_frame - *first_block).count()));

  // ---- The wire to the cable: 1.5 s of 440 Hz at 0.3 of full scale ----
  const std::string recording = (dir_.path() / "cable.wav").string();
  const int recorder = test::start_program(
      "/usr/bin/parecord", {"--device=cable.monitor", "--rate=16000", "--channels=1",
                            "--format=s16le", "--file-format=wav", recording});
  ASSERT_GT(recorder, 0);
  std::this_thread::sleep_for(1s);  // the recorder is connected
  auto queue = cable_queue();
  ASSERT_TRUE(queue);
  const uint64_t queued_before = queue->total.load();
  const std::string speech = sine_pcm(1.5, 440.0, 0.3);
  conn->send_text(R"({"type":"audio_start","seq":1})");
  const auto sent_at = Clock::now();
  conn->send_binary(speech.substr(0, 640));
  while (queue->total.load() == queued_before && Clock::now() - sent_at < 10s)
    std::this_thread::sleep_for(100us);
  const auto queued_at = Clock::now();
  for (size_t at = 640; at < speech.size(); at += 640) conn->send_binary(speech.substr(at, 640));
  conn->send_text(R"({"type":"audio_end","seq":1})");
  std::this_thread::sleep_for(3500ms);
  test::stop_program(recorder, SIGINT);
  RecordProperty(
      "wire_to_cable_queue_ms",
      std::to_string(std::chrono::duration<double, std::milli>(queued_at - sent_at).count()));

  std::ifstream in(recording, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  auto played_back = to_samples(wav.substr(data + 8));
  // Onset and end at sample precision: the first and last sample above -40 dBFS.
  auto loud = [](int16_t x) { return std::abs(static_cast<int>(x)) > 328; };
  auto first = std::ranges::find_if(played_back, loud);
  auto last = std::ranges::find_if(played_back.rbegin(), played_back.rend(), loud);
  ASSERT_NE(first, played_back.end());
  const double seconds = static_cast<double>(std::distance(first, last.base())) / 16000.0;
  // Nothing is lost or cut; a loaded or instrumented run may stretch it with gaps (the plain
  // build measures within 40 ms).
  EXPECT_GE(seconds, 1.5 - 0.04);
  EXPECT_LE(seconds, 1.5 + 0.75);
  const Loud cable = loud_part(window_levels(played_back));
  EXPECT_NEAR(cable.median_db, 20.0 * std::log10(0.3 / std::sqrt(2.0)), 1.0);

  // ---- Stop: the peer hears bye, the status ends idle ----
  auto stopped = command("stop_translation");
  ASSERT_TRUE(stopped);
  const std::string after_stop = json::parse(*stopped)["status"];
  EXPECT_TRUE(after_stop == "stopping" || after_stop == "idle") << after_stop;
  bool bye = false;
  for (int i = 0; i < 200 && !bye; ++i) {
    auto m = conn->next_text(100ms);
    if (m && json::parse(*m)["type"] == "bye") bye = true;
  }
  EXPECT_TRUE(bye);
  conn->send_text(R"({"type":"bye"})");
  const auto until = Clock::now() + 30s;
  std::string status;
  while (Clock::now() < until) {
    status = json::parse(*command("get_state"))["status"];
    if (status == "idle") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "idle");
}

// The call's sound is the loopback of the headphones' output: with the "in" direction on,
// the run starts and opens the second session.
TEST_F(RunEndToEnd, CallDirectionStartsOnTheHeadphonesLoopback) {
  platform::App& app = application_->handle();
  Settings settings = settings_load(app);
  settings.translateIn = true;
  ASSERT_TRUE(settings_save(app, settings));

  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  EXPECT_EQ(json::parse(*command("get_state"))["status"], "running");

  std::vector<std::string> modes;
  for (size_t i = 0; i < 2; ++i) {
    auto conn = server_.wait_connection(i, 30s);
    ASSERT_TRUE(conn) << "connection " << i;
    auto hello = conn->wait_hello(30s);
    ASSERT_TRUE(hello) << "connection " << i;
    modes.push_back(json::parse(*hello)["mode"].get<std::string>());
  }
  std::sort(modes.begin(), modes.end());
  EXPECT_EQ(modes, (std::vector<std::string>{"in", "out"}));
  EXPECT_FALSE(logs_.contains("sem captura da chamada"));

  // The sessions end with the run; their last events reach the application while it lives.
  ASSERT_TRUE(command("stop_translation"));
  for (size_t i = 0; i < 2; ++i) {
    auto conn = server_.wait_connection(i, 1s);
    ASSERT_TRUE(conn);
    const auto closed_until = Clock::now() + 30s;
    std::optional<test::PeerMessage> message;
    while (
        (message = conn->next(1s), !message || message->kind != test::PeerMessage::Kind::Closed) &&
        Clock::now() < closed_until) {
    }
    EXPECT_TRUE(message && message->kind == test::PeerMessage::Kind::Closed) << "connection " << i;
  }
  // "idle" is published once the stop has seen every task of the run end. The published
  // event, not the phase: the phase is set just before the stop task emits it, and the
  // application must outlive that emit.
  const auto until = Clock::now() + 30s;
  std::string status;
  while (Clock::now() < until) {
    auto states = application_->handle().events_named("vq://state");
    if (!states.empty()) status = json::parse(states.back().payload_json)["status"];
    if (status == "idle") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "idle");
}

}  // namespace
}  // namespace tolvera
