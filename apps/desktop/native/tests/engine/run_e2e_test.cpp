// A whole translation run in-process: the application's dispatcher, the real audio supervisor
// on a private PulseAudio daemon (a tone played into a null sink is the microphone, one played
// on the headphones' sink is the call; the virtual cable is a null sink recorded from its
// monitor) and the translation-server peer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/record.hpp"
#include "engine/vcam/catalogue.hpp"
#include "engine/vcam/state.hpp"
#include "peers/ticket_endpoint.hpp"
#include "settings/store.hpp"
#include "shell/phase.hpp"
#include "support/child_process.hpp"
#include "support/jpeg_fixture.hpp"
#include "support/test_support.hpp"
#include "support/translation_run.hpp"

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

// The binary frames one peer connection receives, collected on a thread of its own.
class FrameLog {
 public:
  explicit FrameLog(std::shared_ptr<test::PeerConnection> conn)
      : conn_(std::move(conn)), reader_([this] { read(); }) {}
  ~FrameLog() {
    stop_ = true;
    reader_.join();
  }
  FrameLog(const FrameLog&) = delete;
  FrameLog& operator=(const FrameLog&) = delete;

  size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  // Waits up to `limit` for `done` to hold of the frames from `from` on.
  bool wait(size_t from, std::function<bool(std::span<const std::string>)> done,
            std::chrono::seconds limit) const {
    const auto until = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (done(std::span<const std::string>(frames_).subspan(std::min(from, frames_.size()))))
          return true;
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The frames received so far from `from` on.
  std::vector<std::string> frames(size_t from) const {
    std::lock_guard lock(mutex_);
    if (from >= frames_.size()) return {};
    return {frames_.begin() + static_cast<ptrdiff_t>(from), frames_.end()};
  }

 private:
  void read() {
    while (!stop_) {
      auto m = conn_->next(100ms);
      if (m && m->kind == test::PeerMessage::Kind::Closed) return;
      if (!m || m->kind != test::PeerMessage::Kind::Binary) continue;
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(m->data));
    }
  }

  std::shared_ptr<test::PeerConnection> conn_;
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

bool loud_frame(const std::string& frame) {
  return rms_db(to_samples(frame)) > kQuietDb;
}
bool zero_frame(const std::string& frame) {
  return std::ranges::all_of(frame, [](char c) { return c == 0; });
}
// The longest run of all-zero frames in [from, to): the guard's silence. A short run elsewhere
// is the calling program's own stream running dry on a loaded machine.
template <class It>
std::pair<It, It> longest_zero_run(It from, It to) {
  std::pair<It, It> best{to, to};
  for (It at = from; at != to;) {
    at = std::find_if(at, to, zero_frame);
    const It end = std::find_if_not(at, to, zero_frame);
    if (end - at > best.second - best.first) best = {at, end};
    at = end;
  }
  return best;
}
// A sound has come and gone: some loud frame, then `quiet` frames that are not.
auto sound_over(size_t quiet) {
  return [quiet](std::span<const std::string> frames) {
    auto last = std::ranges::find_if(frames.rbegin(), frames.rend(), loud_frame);
    return last != frames.rend() && static_cast<size_t>(last - frames.rbegin()) >= quiet;
  };
}
// At least `n` frames.
auto frames_in(size_t n) {
  return [n](std::span<const std::string> frames) { return frames.size() >= n; };
}

class RunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings settings;
    settings.translateOut = true;
    settings.translateIn = false;
    // The levels checked below are the source's own.
    settings.micAgc = false;
    settings.noiseSuppression = false;
    settings.echoCancel = false;
    run_.emplace(settings);
    if (!run_->sound()) GTEST_SKIP() << run_->error();
    ASSERT_EQ(run_->error(), "");
  }
  void TearDown() override {
    if (run_ && run_->sound()) {
      EXPECT_EQ(run_->stop(), "idle");
    }
  }

  platform::App& app() { return run_->app(); }
  test::TranslationServer& server() { return run_->server(); }
  CommandReply command(std::string name, std::string args = "{}") {
    return run_->command(std::move(name), std::move(args));
  }
  std::shared_ptr<EngineRecord> record() { return run_->record(); }
  PlaybackQueuePtr cable_queue() {
    return run_->of_run([](Engine& e) { return e.outQueue; });
  }
  CaptureMetersPtr mic_meters() {
    return run_->of_run([](Engine& e) { return e.micMeters; });
  }
  // Waits until the microphone's source, which sends only zeros at first, was reopened for
  // that (about 2 s into a run), so the reopening cannot cut a tone played after it. A loaded
  // machine can first reopen it for a slow start (no samples at all); that reopening is not
  // the one waited for, as the silence one would still come.
  // `from`: the first log record of the run waited for.
  void wait_mic_reopened(size_t from = 0) {
    const auto reopened_for_silence = [&] {
      auto records = logs_.records();
      records.erase(records.begin(),
                    records.begin() + static_cast<ptrdiff_t>(std::min(from, records.size())));
      auto silence = std::ranges::find_if(records, [](const test::CapturedRecord& r) {
        return r.message.find("só manda silêncio digital") != std::string::npos;
      });
      return std::any_of(silence, records.end(), [](const test::CapturedRecord& r) {
        return r.message.starts_with("microfone reaberto");
      });
    };
    const auto until = Clock::now() + 30s;
    while (!reopened_for_silence() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(reopened_for_silence());
  }
  // What the run said of the microphone, one line each.
  std::string microphone_log() const {
    std::string out;
    for (const auto& r : logs_.records())
      if (r.message.find("microfone") != std::string::npos) out += "\n  " + r.message;
    return out;
  }
  // Records `sink`'s monitor (16 kHz mono) while `play` runs, plus `tail`.
  std::vector<int16_t> record_sink(const std::string& sink, const std::function<void()>& play,
                                   std::chrono::milliseconds tail) {
    const std::string path = (run_->dir() / (sink + ".wav")).string();
    const int recorder = test::start_program(
        "/usr/bin/parecord", {"--device=" + sink + ".monitor", "--rate=16000", "--channels=1",
                              "--format=s16le", "--file-format=wav", path});
    EXPECT_GT(recorder, 0);
    if (recorder <= 0) return {};
    std::this_thread::sleep_for(1s);  // the recorder is connected
    play();
    std::this_thread::sleep_for(tail);
    test::stop_program(recorder, SIGINT);
    std::ifstream in(path, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t data = wav.find("data");
    EXPECT_NE(data, std::string::npos);
    if (data == std::string::npos) return {};
    return to_samples(wav.substr(data + 8));
  }
  // Stops the run and waits for "idle"; the peer's connection hears "bye" first.
  void stop_run(const std::shared_ptr<test::PeerConnection>& conn) {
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
    EXPECT_EQ(run_->wait_published_status("idle", 30s), "idle");
  }
  std::string fixture(const std::string& name, std::vector<std::string> args) {
    const std::string path = (run_->dir() / name).string();
    args.insert(args.begin() + 1, {"-r", "48000", "-c", "1", "-b", "16", path});
    auto made = test::run_program("/usr/bin/sox", args);
    EXPECT_TRUE(made.exited && made.exit_code == 0) << made.err;
    return path;
  }

  test::LogCapture logs_;
  std::optional<test::TranslationRun> run_;
};

TEST_F(RunEndToEnd, MicrophoneToPeerAndPeerToCable) {
  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  auto state = json::parse(*command("get_state"));
  EXPECT_EQ(state["status"], "running");
  EXPECT_EQ(state["room"].get<std::string>().size(), 12u);

  auto conn = server().wait_connection(0, 20s);
  ASSERT_TRUE(conn);
  auto hello = conn->wait_hello(20s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["type"], "hello");

  wait_mic_reopened();

  // ---- Microphone to the wire: 2 s of 1 kHz at a quarter of full scale ----
  const std::string tone = fixture("tone.wav", {"-n", "synth", "2", "sine", "1000", "vol", "0.25"});
  std::atomic<bool> collecting{true};
  // Frames since the last loud one, once one came: a loaded machine delays the frames (they
  // wait their turn to be sent), so the tone is over when quiet follows it on the wire.
  std::atomic<size_t> quiet_after_loud{0};
  std::atomic<bool> heard_loud{false};
  std::vector<int16_t> received;
  std::vector<size_t> sizes;
  std::optional<Clock::time_point> first_loud_frame;
  std::thread reader([&] {
    while (collecting) {
      auto m = conn->next(200ms);
      if (!m || m->kind != test::PeerMessage::Kind::Binary) continue;
      auto samples = to_samples(m->data);
      const bool loud = rms_db(samples) > kQuietDb;
      if (!first_loud_frame && loud) first_loud_frame = Clock::now();
      sizes.push_back(m->data.size());
      received.insert(received.end(), samples.begin(), samples.end());
      if (loud) heard_loud = true;
      quiet_after_loud = loud ? 0 : quiet_after_loud + 1;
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
  // A second of quiet after the tone on the wire.
  const auto until = Clock::now() + 30s;
  while (!(heard_loud && quiet_after_loud >= 50) && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  collecting = false;
  reader.join();

  ASSERT_FALSE(sizes.empty());
  EXPECT_TRUE(std::ranges::all_of(sizes, [](size_t n) { return n == 640; }));
  const Loud mic = loud_part(window_levels(received));
  // 2 s = 100 frames; the edges may split a frame and a loaded machine may drop a few.
  EXPECT_NEAR(static_cast<double>(mic.windows), 100.0, 6.0)
      << "frames " << sizes.size() << ", capture: sent " << meters->sent.load() << ", gated "
      << meters->gated.load() << ", muted " << meters->mutedFrames.load() << ", push-to-talk "
      << meters->pttMuted.load() << ", dropped " << meters->dropped.load() << ", voiced "
      << meters->voiced.load() << microphone_log();
  EXPECT_NEAR(mic.median_db, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.5);
  if (first_block && first_loud_frame)
    RecordProperty(
        "mic_block_to_wire_ms",
        std::to_string(
            std::chrono::duration<double, std::milli>(*first_loud_frame - *first_block).count()));

  // ---- The wire to the cable: 1.5 s of 440 Hz at 0.3 of full scale ----
  const std::string recording = (run_->dir() / "cable.wav").string();
  const int recorder = test::start_program(
      "/usr/bin/parecord", {"--device=cable.monitor", "--rate=16000", "--channels=1",
                            "--format=s16le", "--file-format=wav", recording});
  ASSERT_GT(recorder, 0);
  std::this_thread::sleep_for(1s);  // the recorder is connected
  auto queue = cable_queue();
  ASSERT_TRUE(queue);
  const uint64_t queued_before = queue->total.load();
  auto cable_underruns = [&] {
    return std::ranges::count_if(logs_.records(), [](const test::CapturedRecord& r) {
      // Idle ones too: the sound server's reports are one a second at most, so an idle one
      // may hide the next while it plays.
      return r.message.starts_with("[audio:cable] playback underrun");
    });
  };
  const auto underruns_before = cable_underruns();
  // The wire's frames came late enough that the cable's queue ran dry mid-speech: a gap.
  const uint64_t queue_underruns_before = queue->underruns.load();
  const uint64_t queue_rebuffers_before = queue->rebuffers.load();
  const std::string speech = sine_pcm(1.5, 440.0, 0.3);
  conn->send_text(R"({"type":"audio_start","seq":1})");
  const auto sent_at = Clock::now();
  conn->send_binary(speech.substr(0, 640));
  while (queue->total.load() == queued_before && Clock::now() - sent_at < 10s)
    std::this_thread::sleep_for(100us);
  const auto queued_at = Clock::now();
  for (size_t at = 640; at < speech.size(); at += 640) conn->send_binary(speech.substr(at, 640));
  conn->send_text(R"({"type":"audio_end","seq":1})");
  // Everything queued was handed to the sound server, then its own latency and a margin.
  const auto drained_by = Clock::now() + 30s;
  while (
      (queue->total.load() - queued_before < speech.size() / 2 || playback_queue_len(*queue) > 0) &&
      Clock::now() < drained_by)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1500ms);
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
  // Nothing is lost or cut: as many loud samples as the sine has (|sin| above 1/30 of its peak
  // in 97.9 % of its samples). Late frames from the wire leave gaps, which add none and
  // stretch the span (without one the plain build measures the span within 40 ms). A sound-server
  // underrun of the cable's stream skips what comes too late on purpose (each written sample keeps
  // its time on the device); then only most of it is required.
  EXPECT_GE(seconds, 1.5 - 0.04);
  const bool ran_dry = queue->underruns.load() != queue_underruns_before ||
                       queue->rebuffers.load() > queue_rebuffers_before + 1;
  if (!ran_dry) {
    EXPECT_LE(seconds, 1.5 + 0.75);
  }
  const auto loud_samples = static_cast<double>(std::ranges::count_if(played_back, loud));
  const double expected_loud = 1.5 * 16000 * 0.979;
  if (cable_underruns() == underruns_before) {
    EXPECT_NEAR(loud_samples, expected_loud, 1.5 * 16000 * 0.02);
  } else {
    EXPECT_GE(loud_samples, expected_loud / 2);
    EXPECT_LE(loud_samples, expected_loud * 1.02);
  }
  const Loud cable = loud_part(window_levels(played_back));
  EXPECT_NEAR(cable.median_db, 20.0 * std::log10(0.3 / std::sqrt(2.0)), 1.0);

  // ---- Stop: the peer hears bye, the status ends idle ----
  stop_run(conn);
}

// The sound server is killed and started again during a run: the translated speech reaches
// the virtual cable again within 5 s, and the log tells the cable's loss and reopening.
TEST_F(RunEndToEnd, TheCableOutputComesBackAfterTheSoundServerRestarts) {
  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  auto conn = server().wait_connection(0, 20s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wait_hello(20s));

  run_->daemon().kill();
  ASSERT_TRUE(run_->daemon().start()) << run_->daemon().error();
  // Speech keeps coming from the server, in real time, while the cable's monitor is recorded.
  const std::string recording = (run_->dir() / "cable-after-restart.wav").string();
  const int recorder = test::start_program(
      "/usr/bin/parecord", {"--device=cable.monitor", "--rate=16000", "--channels=1",
                            "--format=s16le", "--file-format=wav", recording});
  ASSERT_GT(recorder, 0);
  const std::string speech = sine_pcm(8.0, 440.0, 0.3);
  conn->send_text(R"({"type":"audio_start","seq":1})");
  const auto from = Clock::now();
  for (size_t at = 0; at < speech.size(); at += 640) {
    conn->send_binary(speech.substr(at, 640));
    std::this_thread::sleep_until(from + std::chrono::milliseconds(20 * (at / 640 + 1)));
  }
  conn->send_text(R"({"type":"audio_end","seq":1})");
  std::this_thread::sleep_for(500ms);
  test::stop_program(recorder, SIGINT);

  std::ifstream in(recording, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  const auto played = to_samples(wav.substr(data + 8));
  const auto levels = window_levels(played);
  auto first_loud = std::ranges::find_if(levels, [](double db) { return db > kQuietDb; });
  std::string said;
  for (const auto& r : logs_.records())
    if (r.message.contains("cabo")) said += "\n  " + r.message;
  ASSERT_NE(first_loud, levels.end()) << "the cable stayed silent" << said;
  // The recording began once the server was back; 20 ms windows.
  const double after_s = 0.02 * static_cast<double>(first_loud - levels.begin());
  RecordProperty("cable_back_after_restart_ms", std::to_string(after_s * 1000));
  EXPECT_LE(after_s, 5.0) << said;
  EXPECT_GE(loud_part(window_levels(std::span(played).subspan(
                          static_cast<size_t>(first_loud - levels.begin()) * 320)))
                .windows,
            50u);
  EXPECT_TRUE(logs_.contains("o cabo \"CABLE Input (VB-Audio Virtual Cable)\" sumiu")) << said;
  EXPECT_TRUE(logs_.contains("cabo reaberto")) << said;
  EXPECT_EQ(json::parse(*command("get_state"))["status"], "running");
  stop_run(conn);
}

// The call's sound is the loopback of the headphones' output: with the "in" direction on,
// the run starts and opens the second session.
TEST_F(RunEndToEnd, CallDirectionStartsOnTheHeadphonesLoopback) {
  Settings settings = settings_load(app());
  settings.translateIn = true;
  ASSERT_TRUE(settings_save(app(), settings));

  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  EXPECT_EQ(json::parse(*command("get_state"))["status"], "running");

  std::vector<std::string> modes;
  for (size_t i = 0; i < 2; ++i) {
    auto conn = server().wait_connection(i, 30s);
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
    auto conn = server().wait_connection(i, 1s);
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
  EXPECT_EQ(run_->wait_published_status("idle", 30s), "idle");
}

// The call is what the headphones play: another program's tone on them reaches the "in"
// session, while the run's own translated speech is kept out of the call's frames by the
// echo guard (the headphones' loopback is captured without own-voice cancellation here).
TEST_F(RunEndToEnd, CallSoundReachesTheInSessionAndOurSpeechDoesNot) {
  Settings settings = settings_load(app());
  settings.translateIn = true;
  ASSERT_TRUE(settings_save(app(), settings));
  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");

  std::shared_ptr<test::PeerConnection> in, out;
  for (size_t i = 0; i < 2; ++i) {
    auto conn = server().wait_connection(i, 30s);
    ASSERT_TRUE(conn) << "connection " << i;
    auto hello = conn->wait_hello(30s);
    ASSERT_TRUE(hello) << "connection " << i;
    (json::parse(*hello)["mode"] == "in" ? in : out) = conn;
  }
  ASSERT_TRUE(in && out);
  auto inQueue = run_->of_run([](Engine& e) { return e.inQueue; });
  auto callMeters = run_->of_run([](Engine& e) { return e.callMeters; });
  ASSERT_TRUE(inQueue && callMeters);
  FrameLog frames(in);
  ASSERT_TRUE(frames.wait(0, frames_in(1), 30s));
  const double toneDb = 20.0 * std::log10(0.25 / std::sqrt(2.0));

  // ---- The call: 1.5 s of 700 Hz at a quarter of full scale on the headphones ----
  const size_t callFrom = frames.count();
  const std::string call =
      fixture("call.wav", {"-n", "synth", "1.5", "sine", "700", "vol", "0.25"});
  auto played = test::run_program("/usr/bin/paplay", {"--device=speakers", call});
  ASSERT_TRUE(played.exited && played.exit_code == 0) << played.err;
  ASSERT_TRUE(frames.wait(callFrom, sound_over(25), 40s));
  std::vector<double> levels;
  for (const auto& f : frames.frames(callFrom)) levels.push_back(rms_db(to_samples(f)));
  const Loud heard = loud_part(levels);
  // 1.5 s = 75 frames; the edges may split a frame, a loaded machine may drop a few.
  EXPECT_NEAR(static_cast<double>(heard.windows), 75.0, 5.0);
  EXPECT_NEAR(heard.median_db, toneDb, 1.5);

  // ---- Our translated speech for the user plays on the headphones, whose loopback the call
  // capture is: the capture hears it, the peer must not ----
  const uint64_t voicedBefore = callMeters->voiced.load();
  const uint64_t gatedBefore = callMeters->gated.load();
  const size_t echoFrom = frames.count();
  const uint64_t inQueuedBefore = inQueue->total.load();
  const std::string voice = sine_pcm(1.5, 440.0, 0.3);
  in->send_text(R"({"type":"audio_start","seq":1})");
  for (size_t at = 0; at < voice.size(); at += 640) in->send_binary(voice.substr(at, 640));
  in->send_text(R"({"type":"audio_end","seq":1})");
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until && (inQueue->total.load() < inQueuedBefore + voice.size() / 2 ||
                                  playback_queue_len(*inQueue) > 0))
    std::this_thread::sleep_for(5ms);
  // Its tail passes the headphones and the loopback within a second of captured sound.
  ASSERT_TRUE(frames.wait(frames.count(), frames_in(50), 20s));
  // The capture's meters see the signal before the guard: 1.5 s = 75 frames of it.
  EXPECT_GE(callMeters->voiced.load() - voicedBefore, 65u) << "the loopback heard our speech";
  EXPECT_GE(callMeters->gated.load() - gatedBefore, 65u);
  const auto echoed = frames.frames(echoFrom);
  EXPECT_EQ(std::ranges::count_if(echoed, loud_frame), 0) << "our speech reached the peer";

  // ---- Our translated speech into the cable while the call goes on: the call's frames are
  // silent while it plays and for the guard's 0.35 s after, the call before and after ----
  const size_t guardFrom = frames.count();
  // Long enough that a slow start of our speech (an instrumented or loaded run) still leaves
  // a second of the call after the guard.
  const std::string longCall =
      fixture("long_call.wav", {"-n", "synth", "6", "sine", "700", "vol", "0.25"});
  const uint64_t voicedBeforeCall = callMeters->voiced.load();
  const int caller = test::start_program("/usr/bin/paplay", {"--device=speakers", longCall});
  ASSERT_GT(caller, 0);
  // Half a second of the call as the capture hears it, not as the peer has received it: on a
  // loaded machine the session sends late, and waiting for the peer could leave our speech
  // for after the call.
  const auto callHeard = Clock::now() + 20s;
  while (Clock::now() < callHeard && callMeters->voiced.load() < voicedBeforeCall + 25)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(callMeters->voiced.load(), voicedBeforeCall + 25) << "the capture never heard the call";
  const std::string speech = sine_pcm(1.0, 440.0, 0.3);
  out->send_text(R"({"type":"audio_start","seq":1})");
  for (size_t at = 0; at < speech.size(); at += 640) out->send_binary(speech.substr(at, 640));
  out->send_text(R"({"type":"audio_end","seq":1})");
  auto called = test::wait_child(caller);
  EXPECT_TRUE(called.exited && called.exit_code == 0);
  // The wire may lag the capture by seconds: the step is over when the call, our speech's
  // silence and the call after it have all arrived, and quiet follows.
  const auto call_silence_call = [](std::span<const std::string> f) {
    const auto silence = longest_zero_run(std::ranges::find_if(f, loud_frame), f.end());
    return std::count_if(silence.second, f.end(), loud_frame) >= 50 && sound_over(25)(f);
  };
  EXPECT_TRUE(frames.wait(guardFrom, call_silence_call, 40s));
  const auto guarded = frames.frames(guardFrom);
  const auto toneFrom = std::ranges::find_if(guarded, loud_frame);
  const auto toneTo = std::ranges::find_if(guarded.rbegin(), guarded.rend(), loud_frame).base();
  const auto [silenceFrom, silenceTo] = longest_zero_run(toneFrom, toneTo);
  const auto zeros = std::count_if(toneFrom, toneTo, zero_frame);
  // 1 s of speech and 0.35 s of hold = 67 frames; a loaded or instrumented run stretches it.
  EXPECT_GE(zeros, 62);
  EXPECT_LE(zeros, 160);
  // Loud, zero and quiet frames in the order received, with the capture's meters.
  std::string trace;
  for (const auto& f : guarded) trace += loud_frame(f) ? 'L' : zero_frame(f) ? '0' : '.';
  trace += fmt::format(" (capture: voiced {} from {}, sent {}, gated {}, dropped {})",
                       callMeters->voiced.load(), voicedBeforeCall, callMeters->sent.load(),
                       callMeters->gated.load(), callMeters->dropped.load());
  EXPECT_GE(std::count_if(toneFrom, silenceFrom, loud_frame), 20)
      << "the call before our speech: " << trace;
  EXPECT_GE(std::count_if(silenceTo, toneTo, loud_frame), 50)
      << "the call after our speech: " << trace;
  levels.clear();
  for (auto f = toneFrom; f != toneTo; ++f)
    if (!zero_frame(*f)) levels.push_back(rms_db(to_samples(*f)));
  EXPECT_NEAR(loud_part(levels).median_db, toneDb, 1.5);

  const auto all = frames.frames(0);
  EXPECT_TRUE(std::ranges::all_of(all, [](const std::string& f) { return f.size() == 640; }));
}

// Samples between the first and the last one above -40 dBFS, in seconds.
double loud_span_s(const std::vector<int16_t>& samples) {
  auto loud = [](int16_t x) { return std::abs(static_cast<int>(x)) > 328; };
  auto first = std::ranges::find_if(samples, loud);
  if (first == samples.end()) return 0.0;
  auto last = std::ranges::find_if(samples.rbegin(), samples.rend(), loud);
  return static_cast<double>(std::distance(first, last.base())) / 16000.0;
}

// A room participant whose call hears the original voice: the run opens one room session,
// which says the room hello and carries the microphone, and a speaker's track that the peer
// sends plays on the headphones.
TEST_F(RunEndToEnd, RoomParticipantSpeaksIntoTheRoomAndHearsATrack) {
  const std::string join =
      R"({"join":{"room":"room1","role":"participant","displayName":"Ana","speaks":"pt",)"
      R"("hears":"en","callVoice":"original","owner":false}})";
  ASSERT_TRUE(command("start_sala", join)) << command("get_state").value_or("");
  auto state = json::parse(*command("get_state"));
  EXPECT_EQ(state["status"], "running");

  auto conn = server().wait_connection(0, 30s);
  ASSERT_TRUE(conn);
  auto hello_text = conn->wait_hello(30s);
  ASSERT_TRUE(hello_text);
  const json hello = json::parse(*hello_text);
  EXPECT_EQ(hello, json::parse(R"({"display_name":"Ana","hears":"en","mode":"room",)"
                               R"("participant_id":"desktop","role":"participant",)"
                               R"("room":"room1","speaks":"pt","type":"hello","v":2})"));

  // ---- Microphone into the room: 2 s of 1 kHz ----
  wait_mic_reopened();
  const std::string tone = fixture("tone.wav", {"-n", "synth", "2", "sine", "1000", "vol", "0.25"});
  std::vector<int16_t> received;
  {
    FrameLog frames(conn);  // ends before the stop, which reads the peer's texts
    auto played = test::run_program("/usr/bin/paplay", {"--device=feed", tone});
    EXPECT_TRUE(played.exited && played.exit_code == 0) << played.err;
    ASSERT_TRUE(frames.wait(0, sound_over(25), 20s));
    for (const auto& f : frames.frames(0)) {
      auto samples = to_samples(f);
      received.insert(received.end(), samples.begin(), samples.end());
    }
  }
  const Loud mic = loud_part(window_levels(received));
  // 2 s = 100 frames; the edges may split a frame and a loaded machine may drop a few.
  EXPECT_NEAR(static_cast<double>(mic.windows), 100.0, 10.0);
  EXPECT_NEAR(mic.median_db, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 1.5);
  // No translation of the user's voice: the room session is the run's only one.
  EXPECT_EQ(server().connection_count(), 1u);

  // ---- A speaker's track onto the headphones: 1.5 s of 440 Hz on track 3 ----
  const std::string speech = sine_pcm(1.5, 440.0, 0.3);
  auto phones = record_sink(
      "speakers",
      [&] {
        conn->send_text(R"({"type":"audio_start","seq":1,"track":3,"lang":"en"})");
        for (size_t at = 0; at < speech.size(); at += 640)
          conn->send_binary(std::string("VQ\x03\x00", 4) + speech.substr(at, 640));
        conn->send_text(R"({"type":"audio_end","seq":1,"track":3})");
      },
      3500ms);
  ASSERT_FALSE(phones.empty());
  const double seconds = loud_span_s(phones);
  // Nothing is lost or cut; a loaded or instrumented run may stretch it with gaps.
  EXPECT_GE(seconds, 1.5 - 0.04);
  EXPECT_LE(seconds, 1.5 + 0.75);
  EXPECT_NEAR(loud_part(window_levels(phones)).median_db, 20.0 * std::log10(0.3 / std::sqrt(2.0)),
              1.5);

  stop_run(conn);
}

// A face frame: "VV", the lane, the position in the sentence (ms), 4 bytes unread, the JPEG.
std::string face_frame(uint32_t seq, uint32_t position_ms, const std::vector<uint8_t>& jpeg) {
  std::string f = "VV";
  for (uint32_t v : {seq, position_ms, 0u})
    for (int shift = 24; shift >= 0; shift -= 8)
      f.push_back(static_cast<char>((v >> shift) & 0xFF));
  return f + std::string(jpeg.begin(), jpeg.end());
}

// The talking avatar in a real run: a signed-in run with tickets, the camera showing a
// catalogue avatar, the test peer as both the translation server and the face service. A
// translated sentence reaches the face as lane and voice; the face's first frame for it comes
// back due within one frame (40 ms at 25 a second) of the moment its voice is played.
TEST_F(RunEndToEnd, ATranslatedSentenceSpeaksThroughTheAvatarInStepWithItsVoice) {
  test::TicketEndpoint web;
  const time_t in_an_hour = std::time(nullptr) + 3600;
  std::tm utc{};
  gmtime_r(&in_an_hour, &utc);
  char expires[32];
  std::strftime(expires, sizeof expires, "%Y-%m-%dT%H:%M:%S", &utc);
  // Both tickets in one answer: the run's (ws_url, token, session_id) and the face's
  // (ws_url, ticket).
  web.answer(200, json{{"ws_url", server().url()},
                       {"token", "T1"},
                       {"session_id", "S1"},
                       {"expires_at", expires},
                       {"ticket", "FT-secret-7Q"}}
                      .dump());
  run_->fake().env().set("TOLVERA_WEB_URL", web.base_url());
  ASSERT_TRUE(command("set_runtime", R"({"runtime":{"token":"acct","signedIn":true}})"));
  VcamShared& camera = app().state<VcamShared>();
  ASSERT_TRUE(command("vcam_set_enabled", R"({"enabled":true})"));
  ASSERT_TRUE(command("vcam_set_source", R"({"source":"bank_avatar"})"));
  auto loop = std::make_shared<AvatarLoop>();
  loop->frames.push_back({0, 1});
  vcam_set_bank_avatar(camera, loop, "p07/a2");

  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  // The run's session and the face session, in whichever order they connect.
  std::shared_ptr<test::PeerConnection> translation;
  std::shared_ptr<test::PeerConnection> face;
  json faceHello, translationHello;
  for (size_t i : {0u, 1u}) {
    auto conn = server().wait_connection(i, 30s);
    ASSERT_TRUE(conn) << "connection " << i;
    auto hello = conn->wait_hello(30s);
    ASSERT_TRUE(hello);
    const json said = json::parse(*hello);
    (said.contains("codec") ? face : translation) = conn;
    (said.contains("codec") ? faceHello : translationHello) = said;
  }
  ASSERT_TRUE(translation && face);
  EXPECT_EQ(faceHello["ticket"], "FT-secret-7Q");
  EXPECT_EQ(faceHello["lang"], translationHello["dst"]);  // the avatar speaks the translation
  const auto live = Clock::now() + 30s;
  while (vcam_status_snapshot(camera).face != FaceState::Live && Clock::now() < live)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(vcam_status_snapshot(camera).face, FaceState::Live);
  std::this_thread::sleep_for(300ms);  // the run's session streams once its "ready" is in

  PlaybackQueuePtr voice_out = cable_queue();
  ASSERT_TRUE(voice_out);
  const uint64_t before = voice_out->total.load();
  translation->send_text(R"({"type":"audio_start","seq":1})");
  translation->send_binary(sine_pcm(0.2, 440.0, 0.3));
  translation->send_text(R"({"type":"audio_end","seq":1})");

  // The face hears the sentence and answers its start with a frame.
  std::optional<std::string> text;
  do text = face->next_text(20s);
  while (text && text->find("lane_start") == std::string::npos);
  ASSERT_EQ(text, R"({"seq":1,"type":"lane_start"})");
  std::optional<test::PeerMessage> chunk;
  do chunk = face->next(20s);
  while (chunk && chunk->kind != test::PeerMessage::Kind::Binary);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data.substr(0, 8), std::string("VF\0\1\0\0\0\0", 8));
  EXPECT_EQ(chunk->data.size(), 8 + 6400u);
  face->send_binary(face_frame(1, 0, test::solid_jpeg(64, 48, 10, 200, 10)));

  // Watched on the camera's clock: when the frame is queued (and its due time), the last
  // look that found the voice not yet played, and the first that found it played. A slow
  // look only widens the bounds checked below, never narrows them.
  std::optional<int64_t> due;
  int64_t not_yet = 0;
  std::optional<int64_t> played;
  const auto until = Clock::now() + 20s;
  while (!played && Clock::now() < until) {
    const auto now = static_cast<int64_t>(vcam_clock_ms());
    if (voice_out->total.load() > before) {
      played = now;
    } else {
      not_yet = now;
    }
    if (!due)
      due = camera.face_frames.with([](const auto& frames) {
        return frames.empty() ? std::nullopt : std::optional<int64_t>(frames.front().due_ms);
      });
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(played) << "the sentence's voice never played";
  ASSERT_TRUE(due) << "no face frame was queued";
  EXPECT_LT(not_yet, *due + 40) << "still held " << not_yet - *due << " ms after the mouth";
  EXPECT_GE(*played, *due - 40) << "played " << *due - *played << " ms before the mouth";
  const auto whole = Clock::now() + 10s;
  while (voice_out->total.load() - before < 3200 && Clock::now() < whole)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(voice_out->total.load() - before, 3200u);  // all of it, once

  stop_run(translation);
  const auto off = Clock::now() + 30s;
  while (vcam_status_snapshot(camera).face != FaceState::Off && Clock::now() < off)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(vcam_status_snapshot(camera).face, FaceState::Off);
  for (const auto& r : logs_.records())  // the face's ticket is a secret
    EXPECT_EQ(r.message.find("FT-secret-7Q"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace tolvera

namespace tolvera {
namespace {

// The onboarding's first sentence: refused outside onboarding; in it, the translation the user
// had running gives way to the test's own run (only the outgoing direction, the translated
// voice on the headphones at full volume). The user's spoken sentence reaches the peer, the
// peer's translated voice plays on the headphones and into the cable, where the probe hears
// it, and is recorded; after the stop it is replayed on the default output.
TEST_F(RunEndToEnd, FirstSentenceTestTranslatesTheUsersVoiceAndReplaysIt) {
  ASSERT_TRUE(command("start_translation")) << command("get_state").value_or("");
  auto ordinary = server().wait_connection(0, 20s);
  ASSERT_TRUE(ordinary && ordinary->wait_hello(20s));
  auto refused = command("first_test_start");
  EXPECT_EQ(refused ? std::string("started") : refused.error(), "not_in_setup");
  EXPECT_EQ(json::parse(*command("get_state"))["status"], "running");

  {
    Phase& phase = app().state<Phase>();
    MutexLock lock(phase.mutex);
    phase.value = "onboarding";
  }
  const size_t logs_before = logs_.records().size();
  auto started = command("first_test_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "null");
  bool bye = false;
  for (int i = 0; i < 100 && !bye; ++i) {
    auto m = ordinary->next_text(100ms);
    bye = m && json::parse(*m)["type"] == "bye";
  }
  EXPECT_TRUE(bye) << "the ordinary run was not stopped";
  ordinary->send_text(R"({"type":"bye"})");

  auto conn = server().wait_connection(1, 20s);
  ASSERT_TRUE(conn);
  auto hello = conn->wait_hello(20s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["mode"], "out");
  EXPECT_EQ(run_->of_run([](Engine& e) {
    return std::vector<float>{e.monitorGains->enabled.load() ? 1.0f : 0.0f,
                              e.monitorGains->left.load(), e.monitorGains->right.load()};
  }),
            (std::vector<float>{1.0f, 1.0f, 1.0f}));
  auto status = [&] { return json::parse(command("first_test_status").value_or("{}")); };
  EXPECT_EQ(status(), json::parse(R"({"active":true,"playing":false,"voiceS":0})"));
  EXPECT_EQ(command("first_test_listening").value_or(""), "null");

  // The user's sentence: 2 s of 1 kHz into the microphone reach the peer.
  wait_mic_reopened(logs_before);
  FrameLog heard(conn);
  const std::string voice =
      fixture("sentence.wav", {"-n", "synth", "2", "sine", "1000", "vol", "0.25"});
  auto played = test::run_program("/usr/bin/paplay", {"--device=feed", voice});
  EXPECT_TRUE(played.exited && played.exit_code == 0) << played.err;
  EXPECT_TRUE(heard.wait(
      0, [](auto frames) { return std::ranges::count_if(frames, loud_frame) >= 80; }, 30s))
      << "the sentence did not reach the peer" << microphone_log();

  // Its translation: 3 s of 440 Hz, heard on the virtual microphone while it plays.
  conn->send_text(R"({"type":"sentence","seq":1,"src":"good morning","dst":"bom dia"})");
  conn->send_text(R"({"type":"audio_start","seq":1})");
  const std::string speech = sine_pcm(3.0, 440.0, 0.3);
  for (size_t at = 0; at < speech.size(); at += 640) conn->send_binary(speech.substr(at, 640));
  conn->send_text(R"({"type":"audio_end","seq":1})");
  std::expected<bool, std::string> live = false;
  for (int i = 0; i < 8 && live && !*live; ++i) {
    auto probed = command("first_test_vmic");
    live = probed ? std::expected<bool, std::string>(*probed == "true")
                  : std::unexpected(probed.error());
  }
  EXPECT_TRUE(live && *live) << "the probe never heard the cable: "
                             << (live ? "silence" : live.error());
  json after;
  const auto until = Clock::now() + 30s;
  do {
    std::this_thread::sleep_for(100ms);
    after = status();
  } while ((after["voiceS"] < 3.0 || after["playing"] == true) && Clock::now() < until);
  EXPECT_EQ(after["active"], true);
  EXPECT_EQ(after["playing"], false);
  EXPECT_NEAR(after["voiceS"].get<double>(), 3.0, 0.02);

  EXPECT_EQ(command("first_test_stop").value_or(""), "null");
  conn->send_text(R"({"type":"bye"})");
  EXPECT_EQ(run_->wait_published_status("idle", 30s), "idle");
  after = status();
  EXPECT_EQ(after["active"], false);
  EXPECT_NEAR(after["voiceS"].get<double>(), 3.0, 0.02);

  // The replay: the recording, on the default output.
  CommandReply replay;
  const auto replayed = record_sink(
      "speakers", [&] { replay = command("first_test_replay"); }, 1s);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_NEAR(std::stod(*replay), 3.0, 0.02);
  const Loud loud = loud_part(window_levels(replayed));
  EXPECT_NEAR(static_cast<double>(loud.windows), 150.0, 10.0);
  EXPECT_NEAR(loud.median_db, 20.0 * std::log10(0.3 / std::sqrt(2.0)), 1.5);
}

}  // namespace
}  // namespace tolvera
