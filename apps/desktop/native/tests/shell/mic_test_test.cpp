// The microphone test over scripted microphones: the recording's length, the level, the takes
// kept between calls and when they are discarded, and the playback's "nothing_recorded";
// through the dispatcher, the pause of a running translation around it.
#include "shell/mic_test.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "commands_fixture.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_audio.hpp"
#include "support/pulse_daemon.hpp"

namespace tolvera {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::fake::FakeAudioHost;

// Real time, but a recording lasts until the test has spoken; the lengths asked are kept.
class GateClock final : public platform::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    cv_.wait(lock, [&] { return open_; });
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<Duration> sleeps_;
};

class MicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add("usb", "USB Mic", {16000, 1, SampleFormat::I16});
    add("cam", "Webcam Mic", {16000, 1, SampleFormat::I16});
    add("hd", "HD Mic", {48000, 2, SampleFormat::F32});
    host_.set_default(AudioDirection::Input, "usb");
    host_.add_endpoint(AudioDirection::Output, {.id = "spk", .name = "Speakers"});
    host_.set_default(AudioDirection::Output, "spk");
  }
  void add(std::string id, std::string name, StreamConfig config) {
    host_.add_endpoint(AudioDirection::Input,
                       {.id = std::move(id), .name = std::move(name), .config = config});
  }
  // Records on `device` while `mono` arrives as one block, followed by `error` when given.
  std::expected<MicTestResult, std::string> record(
      std::string device, std::string phase, std::vector<int16_t> mono, float seconds = 2,
      bool raw = false, std::optional<platform::StreamErrorKind> error = std::nullopt) {
    // Pushed once the recording waits out its length: the stream is playing by then (pushed
    // as soon as it exists, the block could come before it plays, and be lost).
    const size_t before = clock_.sleeps().size();
    auto done = std::async(std::launch::async, [&] {
      return mic_test_record_blocking(slot_, {host_, memory_}, clock_, device, phase, seconds, raw);
    });
    for (int i = 0; i < 6000 && clock_.sleeps().size() == before; ++i) {
      if (done.wait_for(0ms) == std::future_status::ready) return done.get();
      std::this_thread::sleep_for(5ms);
    }
    auto stream = host_.last_stream();
    if (stream->config().format == SampleFormat::I16) {
      stream->push_i16(mono);
    } else {
      std::vector<float> frames;
      for (int16_t x : mono) frames.insert(frames.end(), 2, static_cast<float>(x) / 32767.0f);
      stream->push_f32(frames);
    }
    if (error) stream->raise_error(*error, "the input device was lost: unplugged");
    clock_.open();
    return done.get();
  }
  std::optional<MicTestState> state() { return *slot_.state.lock(); }

  FakeAudioHost host_;
  DeviceMemory memory_;
  GateClock clock_;
  MicTestSlot slot_;
};

std::vector<int16_t> room(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(static_cast<int>(i * 7919 % 61) - 30);
  return out;
}

TEST_F(MicTest, TheLengthIsClampedToOneToTenSeconds) {
  for (auto [asked, want] : {std::pair{0.2f, 1000ms}, {30.0f, 10000ms}, {2.5f, 2500ms}}) {
    const size_t before = clock_.sleeps().size();
    ASSERT_TRUE(record("", "noise", {}, asked));
    ASSERT_EQ(clock_.sleeps().size(), before + 1);
    EXPECT_EQ(clock_.sleeps().back(), want) << asked;
  }
}

TEST_F(MicTest, NoiseThenVoiceAndWhatDiscardsTheNoise) {
  auto empty = record("", "noise", {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->levelDb, -180.0f);
  EXPECT_EQ(write_mic_test_result(*empty),
            R"({"device":"USB Mic","levelDb":-180.0,"reading":null,"noSpeech":false})");

  auto noise = record("usb", "noise", room(32000));
  ASSERT_TRUE(noise);
  EXPECT_NEAR(noise->levelDb, -65.4f, 0.5f);  // RMS of about 17.6
  EXPECT_FALSE(noise->reading);
  EXPECT_FALSE(noise->noSpeech);
  EXPECT_EQ(state()->noise.size(), 32000u);
  EXPECT_EQ(mic_test_play_blocking(slot_, {host_, memory_}, clock_, "").error(),
            "nothing_recorded");

  // A voice take: the room and then a loud tone, rated against the stored noise.
  std::vector<int16_t> voice = room(16000);
  for (size_t i = 0; i < 32000; ++i)
    voice.push_back(static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.39)));
  auto rated = record("USB", "voice", voice);
  ASSERT_TRUE(rated);
  ASSERT_TRUE(rated->reading);
  EXPECT_FALSE(rated->noSpeech);
  EXPECT_EQ(rated->reading->level, MicLevel::Good);
  EXPECT_EQ(state()->noise.size(), 32000u);
  EXPECT_EQ(state()->voice.size(), 48000u);

  // Too little to rate: no reading, but the take is kept for playback.
  auto short_voice = record("usb", "Noise", room(100));
  ASSERT_TRUE(short_voice);
  EXPECT_FALSE(short_voice->reading);
  EXPECT_TRUE(short_voice->noSpeech);
  EXPECT_EQ(state()->voice.size(), 100u);

  // Another microphone, rate or direct-capture setting starts the record afresh.
  ASSERT_TRUE(record("webcam", "voice", room(100)));
  EXPECT_EQ(state()->deviceName, "Webcam Mic");
  EXPECT_TRUE(state()->noise.empty());
  ASSERT_TRUE(record("webcam", "noise", room(100)));
  ASSERT_TRUE(record("HD", "voice", room(300)));  // 48 kHz
  EXPECT_TRUE(state()->noise.empty());
  EXPECT_EQ(state()->voice.size(), 100u);  // 300 samples at 48 kHz
  ASSERT_TRUE(record("HD", "noise", room(300)));
  ASSERT_TRUE(record("HD", "voice", room(300), 2, true));  // the direct capture
  EXPECT_TRUE(state()->raw);
  EXPECT_TRUE(state()->noise.empty());

  mic_test_clear(slot_);
  EXPECT_FALSE(state());
  EXPECT_EQ(mic_test_play_blocking(slot_, {host_, memory_}, clock_, "").error(),
            "nothing_recorded");
}

TEST_F(MicTest, FailuresLeaveTheTakesAlone) {
  ASSERT_TRUE(record("usb", "noise", room(3200)));
  auto missing = record("Nothing", "voice", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "microfone: nenhum dispositivo de entrada parecido com \"Nothing\"");
  host_.update_endpoint(
      {.id = "cam", .name = "Webcam Mic", .config = StreamConfig{16000, 1, SampleFormat::I32}});
  EXPECT_EQ(record("Webcam", "voice", {}).error(), "formato não suportado: I32");
  host_.update_endpoint({.id = "cam", .name = "Webcam Mic", .start_error = "busy"});
  EXPECT_EQ(record("Webcam", "voice", {}).error(), "não foi possível iniciar o microfone: busy");
  EXPECT_EQ(state()->deviceName, "USB Mic");
  EXPECT_EQ(state()->noise.size(), 3200u);
}

// A stream that dies mid-test (unplugged, the sound server gone) fails the test, whatever it
// had recorded, and keeps nothing of it; an error that leaves the stream running does not.
TEST_F(MicTest, AMicrophoneLostMidTestFailsAndKeepsNothingOfIt) {
  using platform::StreamErrorKind;
  ASSERT_TRUE(record("usb", "noise", room(3200)));
  ASSERT_TRUE(record("usb", "voice", room(1600)));
  struct Case {
    const char* device;
    const char* phase;
    bool raw;
    StreamErrorKind kind;
  };
  for (Case c : {Case{"usb", "voice", false, StreamErrorKind::DeviceInvalidated},
                 Case{"usb", "noise", false, StreamErrorKind::ResourcesInvalidated},
                 Case{"HD", "voice", true, StreamErrorKind::EndpointCreateFailed}}) {
    auto lost = record(c.device, c.phase, room(3200), 2, c.raw, c.kind);
    ASSERT_FALSE(lost) << c.device << " " << c.phase;
    EXPECT_EQ(lost.error(),
              "o microfone parou durante o teste: the input device was lost: unplugged");
    EXPECT_EQ(state()->deviceName, "USB Mic");
    EXPECT_EQ(state()->noise.size(), 3200u);
    EXPECT_EQ(state()->voice.size(), 1600u);
  }
  auto kept = record("usb", "voice", room(800), 2, false, StreamErrorKind::Other);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(state()->voice.size(), 800u);
}

// ---- Against a private sound server ----

// The sound server dies while the test records: the answer says the microphone stopped.
TEST(MicTestPulse, ASoundServerThatDiesFailsTheTest) {
  test::PulseDaemon daemon;
  if (!daemon.running()) GTEST_SKIP() << "no private sound server: " << daemon.error();
  auto host = platform::make_pulse_audio_host({.server = daemon.server()});
  DeviceMemory memory;
  test::LogCapture logs;
  // The recording's wait: the server is killed, and the wait ends once the stream has said so.
  class KillingClock final : public platform::Clock {
   public:
    KillingClock(test::PulseDaemon& daemon, test::LogCapture& logs)
        : daemon_(daemon), logs_(logs) {}
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(Duration) override {
      std::this_thread::sleep_for(200ms);  // some of the take arrives
      daemon_.kill();
      for (int i = 0; i < 3000 && !logs_.contains("[mictest] the input device was lost"); ++i)
        std::this_thread::sleep_for(10ms);
    }

   private:
    test::PulseDaemon& daemon_;
    test::LogCapture& logs_;
  } clock(daemon, logs);
  MicTestSlot slot;
  auto result = mic_test_record_blocking(slot, {*host, memory}, clock, "", "voice", 2, false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().starts_with("o microfone parou durante o teste: the input device was lost"))
      << result.error();
  EXPECT_FALSE(*slot.state.lock());
}

// ---- Through the dispatcher ----

class MicTestCommands : public test::CommandsTest {};

TEST_F(MicTestCommands, ARunningTranslationIsPausedAroundTheTestEvenWhenItFails) {
  test::LogCapture logs;
  fake_.audio().add_endpoint(AudioDirection::Input, {.id = "usb", .name = "USB Mic"});
  start_bare_run();
  EXPECT_TRUE(err("mic_test_record", R"({"device":"Nothing","phase":"noise","seconds":1})")
                  .starts_with("microfone: "));
  EXPECT_TRUE(logs.contains("[mictest] tradução em pausa durante o teste"));
  EXPECT_TRUE(logs.contains("[mictest] tradução de volta"));
  EXPECT_FALSE(of_run([](Engine& run) { return run.micFlags->held.load(); }));

  const auto noise = ok("mic_test_record", R"({"device":"USB","phase":"noise","seconds":2.5})");
  EXPECT_EQ(noise["device"], "USB Mic");
  EXPECT_TRUE(noise["reading"].is_null());
  EXPECT_EQ(err("mic_test_play", R"({"output":""})"), "nothing_recorded");
  EXPECT_TRUE(ok("mic_test_clear").is_null());
  EXPECT_TRUE(ok("mic_test_clear").is_null());
  EXPECT_NE(err("mic_test_record", R"({"device":"USB","phase":"noise","seconds":"1"})"), "");
  EXPECT_NE(err("mic_test_play", R"({})"), "nothing_recorded");
}

}  // namespace
}  // namespace tolvera
