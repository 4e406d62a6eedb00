// The user's own voice through the built program on a private desktop, as a user records it:
// the set-up wizard's voice step records the calibration with speech playing into the private
// sound server's default source, takes end on the pauses, the review plays the joined recording
// through the web engine and the page uploads it to the web application as a 24 kHz WAV; the
// island's speaker enrolment records a take and uploads it; a microphone unplugged mid-take
// ends the calibration with its error. The recordings cross from native code to the pages as
// raw bytes: each of these stops at that seam when the bytes do not arrive as bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <regex>

#include "shell/host_rig.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// At this rate the program's meter has no voice detector: voice is the level above the room's,
// which the synthetic sentences below give take after take.
constexpr int kRate = 44100;

// A reader who pauses between sentences: `sentence_s` of syllables (harmonic tones of a voice's
// pitch under a smooth envelope, a little apart), then `pause_s` of the room alone, its noise
// 40 dB under the syllables. The pauses are longer than the silence that ends a take.
std::vector<int16_t> sentences(double seconds, double sentence_s, double pause_s) {
  std::vector<double> out(static_cast<size_t>(seconds * kRate), 0.0);
  uint32_t seed = 11;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed / 4294967296.0;
  };
  constexpr double kPeak = 0.185;
  const double ramp = 0.02 * kRate;
  const auto sentence = static_cast<size_t>(sentence_s * kRate);
  const auto pause = static_cast<size_t>(pause_s * kRate);
  for (size_t from = pause / 2; from < out.size(); from += sentence + pause) {
    const size_t to = std::min(out.size(), from + sentence);
    for (size_t at = from; at < to;) {
      const auto len = static_cast<size_t>((0.25 + 0.2 * rnd()) * kRate);
      const double f0 = 110 + 60 * rnd();
      for (size_t i = 0; i < len && at + i < to; ++i) {
        const double env = std::min({1.0, i / ramp, (len - i) / ramp});
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
        out[at + i] = kPeak * env * v;
      }
      at += len + static_cast<size_t>((0.04 + 0.04 * rnd()) * kRate);
    }
  }
  const double noise = kPeak * 1.2 * std::pow(10, -40.0 / 20) / std::sqrt(1.0 / 3);
  std::vector<int16_t> pcm(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround((out[i] + noise * (2 * rnd() - 1)) * 32767.0));
  return pcm;
}

// The private sound server's default source made a microphone the test speaks into: a source
// on the monitor of a sink the reading plays into, for as long as the object lives. Unplugged,
// the source goes away with the streams recording from it.
class Microphone {
 public:
  explicit Microphone(HostRig& rig) : rig_(rig) {
    auto sink = rig.pulse().pactl({"load-module", "module-null-sink", "sink_name=reading",
                                   "rate=" + std::to_string(kRate), "channels=1"});
    auto source =
        rig.pulse().pactl({"load-module", "module-remap-source", "master=reading.monitor",
                           "source_name=reader", "source_properties=device.description=Reader"});
    auto chosen = rig.pulse().pactl({"set-default-source", "reader"});
    for (const auto* done : {&sink, &source, &chosen})
      if (!*done) problem_ = done->error();
    if (source) module_ = source->substr(0, source->find('\n'));
    write_wav(dir_.path() / "reading.wav", sentences(240, 12.0, 2.0), kRate);
  }
  ~Microphone() {
    if (player_ > 0) (void)test::stop_program(player_, SIGTERM);
  }
  const std::string& problem() const { return problem_; }
  void speak() {
    player_ = test::start_program("/usr/bin/paplay",
                                  {"--device=reading", (dir_.path() / "reading.wav").string()});
  }
  bool unplug() { return rig_.pulse().pactl({"unload-module", module_}).has_value(); }
  // The web engine's playback streams that play now (not corked).
  size_t web_playing() const {
    const json list = json::parse(
        rig_.pulse().pactl({"--format=json", "list", "sink-inputs"}).value_or(""), nullptr, false);
    if (!list.is_array()) return 0;
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [](const json& input) {
      const std::string binary =
          input.value("/properties/application.process.binary"_json_pointer, std::string());
      return binary.starts_with("WebKit") && !input.value("corked", true);
    }));
  }
  std::string sink_inputs() const {
    return rig_.pulse().pactl({"list", "sink-inputs"}).value_or("");
  }

 private:
  HostRig& rig_;
  test::TempDir dir_;
  std::string problem_;
  std::string module_;
  int player_ = -1;
};

// A take as the program's log tells it: "[calib] frase 2: 11.3 s, fala 9.8 s, ... -> good".
struct LoggedTake {
  int idx = 0;
  double durationS = 0;
  double speechS = 0;
  std::string verdict;
};
std::vector<LoggedTake> logged_takes(const HostRig& rig) {
  static const std::regex line(
      R"(\[calib\] frase (\d+): ([0-9.]+) s, fala ([0-9.]+) s, .* -> (\w+))");
  std::vector<LoggedTake> out;
  const std::string log = read_file(rig.log_file());
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back({std::stoi((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), (*it)[4]});
  return out;
}
// The joined recording's length once the calibration stopped: "[calib] fim: 41.2 s (...)".
std::optional<double> logged_recording(const HostRig& rig) {
  static const std::regex line(R"(\[calib\] fim: ([0-9.]+) s)");
  const std::string log = read_file(rig.log_file());
  std::smatch m;
  if (!std::regex_search(log, m, line)) return std::nullopt;
  return std::stod(m[1]);
}

// The picture once `find` reads the same box from it twice, half a second apart: the wizard's
// parts come in and move as the page renders.
std::optional<Box> settled(HostRig& rig, const platform::TopLevelWindow& w,
                           const std::function<std::optional<Box>(const platform::Pixels&)>& find,
                           std::optional<platform::Pixels>* picture = nullptr,
                           std::chrono::milliseconds limit = kLimit) {
  std::optional<Box> at;
  std::optional<platform::Pixels> px;
  auto since = Clock::now();
  const bool held = wait_for(
      [&] {
        const std::optional<Box> before = at;
        px = rig.capture(w);
        at = px ? find(*px) : std::nullopt;
        auto same = [](const Box& a, const Box& b) {
          return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
        };
        if (!at || !before || !same(*at, *before)) since = Clock::now();
        return at && Clock::now() - since >= 500ms;
      },
      limit);
  if (!held) return std::nullopt;
  if (picture) *picture = std::move(px);
  return at;
}

// The picture once it has held still for `still`: the listening recorder's meter and its
// pulsing dot move all the time, the judged take does not.
std::optional<platform::Pixels> still(HostRig& rig, const platform::TopLevelWindow& w,
                                      std::chrono::milliseconds still = 1s) {
  std::optional<platform::Pixels> last;
  auto since = Clock::now();
  const bool held = wait_for([&] {
    auto now = rig.capture(w);
    if (!now) return false;
    if (!last || changed_pixels(*last, *now) > 0) since = Clock::now();
    last = std::move(now);
    return Clock::now() - since >= still;
  });
  return held ? last : std::nullopt;
}

// A filled button of the accent colour whose top is above `bottom` (the wizard's footer holds
// a green Next of its own).
std::function<std::optional<Box>(const platform::Pixels&)> green_button_above(uint32_t bottom) {
  return [bottom](const platform::Pixels& p) -> std::optional<Box> {
    auto b = solid_block(p, accent, 40, 24);
    return b && b->top < bottom ? b : std::nullopt;
  };
}

// The secondary button just left of `of` on its row: a filled run of the kit's raised surface.
std::optional<Box> left_neighbour(const platform::Pixels& p, const Box& of) {
  const uint32_t y = of.top + 4;
  auto raised = [&](uint32_t x) {
    const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
    return address_field(c[0], c[1], c[2]);
  };
  uint32_t x = of.left;
  while (x > 0 && !raised(x)) --x;
  if (x == 0) return std::nullopt;
  const uint32_t right = x;
  while (x > 0 && raised(x - 1)) --x;
  return Box{x, of.top, right, of.bottom};
}

// The wizard's voice step at its own-voice half, then its record button: the calibration's
// intro, with its start button.
std::optional<Box> open_calibration(HostRig& rig, const platform::TopLevelWindow& step,
                                    std::optional<platform::Pixels>* intro) {
  // The choice between the ready-made voices and the user's own: its unselected half.
  auto own = settled(
      rig, step, [](const platform::Pixels& p) { return solid_block(p, address_field, 60, 24); });
  if (!own) return std::nullopt;
  if (!rig.click_at(step, own->x(), own->y())) return std::nullopt;
  std::optional<platform::Pixels> card;
  const uint32_t footer = 720 - 90;
  const std::optional<Box> pressed = settled(rig, step, green_button_above(footer), &card);
  keep_picture(card, "voice-step-own");
  if (!pressed || !rig.click_at(step, pressed->x(), pressed->y())) return std::nullopt;
  // The intro replaces the card: its start button sits further down.
  return settled(
      rig, step,
      [&](const platform::Pixels& p) -> std::optional<Box> {
        auto b = green_button_above(footer)(p);
        return b && b->top > pressed->bottom ? b : std::nullopt;
      },
      intro);
}

// A WAV file's header fields, from its first bytes as the backend recorded them (hex).
struct WavHeader {
  std::string riff, wave, fmt, data;
  uint32_t riffSize = 0, format = 0, channels = 0, rate = 0, bits = 0, dataSize = 0;
};
std::optional<WavHeader> wav_header(const std::string& hex) {
  if (hex.size() < 88) return std::nullopt;
  std::string b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto u = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
    return v;
  };
  return WavHeader{b.substr(0, 4), b.substr(8, 4), b.substr(12, 4), b.substr(36, 4), u(4, 4),
                   u(20, 2),       u(22, 2),       u(24, 4),        u(34, 2),        u(40, 4)};
}

// The files the backend received at `path` by POST, in order.
std::vector<json> uploads(HostRig& rig, std::string_view path) {
  std::vector<json> out;
  for (const json& r : rig.received())
    if (r.value("method", "") == "POST" && r.value("path", "") == path && r.contains("files"))
      for (const json& f : r["files"]) out.push_back(f);
  return out;
}

// A WAV file as the web application got it: the recording native code made, 24 kHz mono
// 16-bit PCM of `length_s` seconds (as the log gave it, to a tenth).
void expect_recording(const json& file, double length_s) {
  EXPECT_EQ(file.value("field", ""), "file");
  EXPECT_EQ(file.value("type", ""), "audio/wav");
  const std::optional<WavHeader> wav = wav_header(file.value("head", ""));
  ASSERT_TRUE(wav) << file.dump();
  EXPECT_EQ(wav->riff, "RIFF") << file.dump();
  EXPECT_EQ(wav->wave, "WAVE");
  EXPECT_EQ(wav->fmt, "fmt ");
  EXPECT_EQ(wav->data, "data");
  EXPECT_EQ(wav->format, 1u);
  EXPECT_EQ(wav->channels, 1u);
  EXPECT_EQ(wav->rate, 24000u);
  EXPECT_EQ(wav->bits, 16u);
  const auto size = file.value("size", size_t{0});
  EXPECT_EQ(wav->riffSize + 8, size);
  EXPECT_EQ(wav->dataSize + 44, size);
  EXPECT_NEAR(wav->dataSize / 48000.0, length_s, 0.1) << "not the recording's length";
}

// Signed in once (the session stays in the keyring), the program starts again at the set-up
// wizard's voice step.
std::optional<platform::TopLevelWindow> signed_in_wizard_at_voice(HostRig& rig,
                                                                  std::string& backend) {
  rig.set_app_env("LANG", "en_US.UTF-8");
  EXPECT_EQ(rig.launch(backend), "");
  EXPECT_EQ(rig.sign_in(kEmail), "");
  if (::testing::Test::HasFailure()) return std::nullopt;
  (void)rig.stop_app();
  rig.set_app_env("VQ_FORCE_PHASE", "onboarding:3");
  rig.start_app(backend);
  std::optional<platform::TopLevelWindow> step;
  EXPECT_TRUE(wait_for([&] { return (step = rig.shown_sized(600, 720)).has_value(); }))
      << "no set-up window\n"
      << rig.what_happened();
  return step;
}

// Takes until the good ones hold `enough` seconds of speech: each ends on the reader's pause,
// and Enter (the recorder's next) begins the next once the judged take shows.
void record_takes(HostRig& rig, const platform::TopLevelWindow& step, double enough) {
  double good = 0;
  for (size_t idx = 0;; ++idx) {
    ASSERT_LT(idx, 12u) << "takes went on without enough good voice";
    ASSERT_TRUE(wait_for([&] { return logged_takes(rig).size() > idx; }))
        << "take " << idx << " never ended\n"
        << rig.what_happened();
    const LoggedTake take = logged_takes(rig)[idx];
    if (take.verdict == "good") good += take.speechS;
    ASSERT_TRUE(still(rig, step)) << "the judged take never showed";
    if (good >= enough) return;
    ASSERT_TRUE(rig.keys(step, {"Return"}));
  }
}

TEST(VoicePathHost, TheCalibrationIsPlayedBackAndUploadedAsTheRecordedWav) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  Microphone mic(rig);
  ASSERT_EQ(mic.problem(), "");
  std::string backend;
  const std::optional<platform::TopLevelWindow> step = signed_in_wizard_at_voice(rig, backend);
  ASSERT_TRUE(step);
  std::optional<platform::Pixels> intro;
  const std::optional<Box> start = open_calibration(rig, *step, &intro);
  keep_picture(intro, "voice-calibration-intro");
  ASSERT_TRUE(start) << "the own-voice card did not lead to the calibration\n"
                     << rig.what_happened();

  mic.speak();
  ASSERT_TRUE(rig.click_at(*step, start->x(), start->y()));
  // A little past the 30 s the web application needs, then the recorder's finish, left of its
  // next.
  record_takes(rig, *step, 31.0);
  if (HasFatalFailure()) return;
  std::optional<platform::Pixels> judged;
  const std::optional<Box> next = settled(rig, *step, green_button_above(720 - 90), &judged);
  ASSERT_TRUE(next) << "no next after a good take";
  keep_picture(judged, "voice-calibration-judged");
  const std::optional<Box> finish = left_neighbour(*judged, *next);
  ASSERT_TRUE(finish) << "no finish beside next";
  ASSERT_TRUE(rig.click_at(*step, finish->x(), finish->y()));
  ASSERT_TRUE(wait_for([&] { return logged_recording(rig).has_value(); }))
      << "the calibration never stopped\n"
      << rig.what_happened();
  const double length_s = *logged_recording(rig);
  EXPECT_GE(length_s, 31.0);

  // The page uploads the recording as it shows the review: the WAV native code joined.
  ASSERT_TRUE(wait_for([&] { return !uploads(rig, "/api/translate/voice/prepare").empty(); }))
      << "the recording was never uploaded\n"
      << rig.received_text() << rig.what_happened();
  expect_recording(uploads(rig, "/api/translate/voice/prepare").front(), length_s);

  // The review's play control, the first raised button under its summary line (the judged
  // take's prompt before it is a taller box), plays the recording through the web engine for as
  // long as it lasts.
  std::optional<platform::Pixels> review;
  const std::optional<Box> play = settled(
      rig, *step,
      [](const platform::Pixels& p) {
        auto b = solid_block(p, address_field, 30, 20);
        return b && b->bottom - b->top < 40 ? b : std::nullopt;
      },
      &review);
  ASSERT_TRUE(play) << "no review";
  ASSERT_EQ(mic.web_playing(), 0u);
  ASSERT_TRUE(rig.click_at(*step, play->x(), play->y()));
  ASSERT_TRUE(wait_for([&] { return mic.web_playing() > 0; }, 20s))
      << "the review played nothing\n"
      << mic.sink_inputs() << rig.what_happened();
  const auto playing = Clock::now();
  std::this_thread::sleep_for(2s);
  const std::optional<platform::Pixels> played = rig.capture(*step);
  keep_picture(played, "voice-calibration-review-playing");
  EXPECT_GT(changed_pixels(*review, *played), 0u) << "the play control did not turn to pause";
  ASSERT_TRUE(wait_for([&] { return mic.web_playing() == 0; },
                       std::chrono::milliseconds(static_cast<int>(length_s * 1000) + 30000)))
      << "the playback never ended";
  const double heard_s = std::chrono::duration<double>(Clock::now() - playing).count();
  EXPECT_GT(heard_s, length_s - 3) << "the playback stopped early";
  EXPECT_LT(heard_s, length_s + 10);
  RecordProperty("recording_s", std::to_string(length_s));
  RecordProperty("playback_s", std::to_string(heard_s));
  (void)rig.stop_app();
}

// The island opened by a press on its body, as the user opens it; pressed again while it
// settles and opens nothing.
bool open_island(HostRig& rig, const platform::TopLevelWindow& island) {
  const std::optional<platform::Pixels> strip = rig.capture(island);
  if (!strip) return false;
  for (int attempt = 0; attempt < 4; ++attempt)
    if (rig.open_island(island) && wait_for(
                                       [&] {
                                         auto open = rig.capture(island);
                                         return open && open->height > strip->height;
                                       },
                                       10s))
      return true;
  return false;
}

// The lowest control of the idle grey: the language card's last switch, its filter that
// translates only the user's voice.
std::optional<Box> last_switch(const platform::Pixels& p) {
  for (uint32_t y = p.height - 1; y > p.height / 3; --y)
    for (uint32_t x = 0, run = 0; x < p.width; ++x) {
      const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      run = idle_grey(c[0], c[1], c[2]) ? run + 1 : 0;
      if (run >= 12) return Box{x + 1 - run, y - 8, x, y};
    }
  return std::nullopt;
}

TEST(VoicePathHost, TheIslandsSpeakerEnrolmentUploadsItsTakeAsAWav) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  Microphone mic(rig);
  ASSERT_EQ(mic.problem(), "");
  // The account offers the filter for this microphone and knows no voice for it yet; an
  // enrolment is taken.
  rig.answer(
      "/api/translate/speaker-profile", 200,
      {{"speaker_filter", {{"shown", true}, {"on", false}, {"enrolled", false}, {"mode", "off"}}}});
  rig.set_app_env("LANG", "en_US.UTF-8");
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");
  const std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island);
  ASSERT_TRUE(wait_for([&] {
    auto px = rig.capture(*island);
    return px && idle_island(*px);
  }));
  ASSERT_TRUE(open_island(rig, *island)) << "the island did not open\n" << rig.what_happened();

  // The language chip, right of the power control, opens the card; its filter's switch, with
  // no voice enrolled, opens the enrolment.
  const std::optional<Control> power = rig.steady_power(*island, idle_grey);
  ASSERT_TRUE(power);
  ASSERT_TRUE(rig.click_at(*island, 2 * power->x - static_cast<int>(power->left) + 40, power->y));
  std::optional<platform::Pixels> card;
  const std::optional<Box> filter = settled(
      rig, *island,
      [&](const platform::Pixels& p) {
        auto at = last_switch(p);
        return at && at->top > static_cast<uint32_t>(power->y) + 200 ? at : std::nullopt;
      },
      &card);
  keep_picture(card, "island-language-card");
  ASSERT_TRUE(filter) << "the card shows no filter for this microphone\n"
                      << rig.received_text() << rig.what_happened();
  ASSERT_TRUE(rig.click_at(*island, filter->x(), filter->top));
  std::optional<platform::Pixels> enrolment;
  const std::optional<Box> record = settled(
      rig, *island, [](const platform::Pixels& p) { return solid_block(p, accent, 60, 20); },
      &enrolment);
  keep_picture(enrolment, "island-speaker-enrolment");
  ASSERT_TRUE(record) << "the switch did not open the enrolment";

  mic.speak();
  ASSERT_TRUE(rig.click_at(*island, record->x(), record->y()));
  ASSERT_TRUE(wait_for([&] { return !uploads(rig, "/api/translate/speaker-profile").empty(); }))
      << "the enrolment uploaded nothing\n"
      << rig.received_text() << rig.what_happened();
  const std::optional<double> length_s = logged_recording(rig);
  ASSERT_TRUE(length_s) << rig.what_happened();
  EXPECT_GE(*length_s, 3.0);
  const std::vector<json> sent = uploads(rig, "/api/translate/speaker-profile");
  EXPECT_EQ(sent.size(), 1u);
  expect_recording(sent.front(), *length_s);
  // Taken by the account, the enrolment gives way to the card again, at its size.
  std::optional<platform::Pixels> after;
  EXPECT_TRUE(settled(
      rig, *island,
      [&](const platform::Pixels& p) {
        return p.height == card->height ? last_switch(p) : std::nullopt;
      },
      &after))
      << "the enrolment never finished";
  keep_picture(after, "island-speaker-enrolled");
  (void)rig.stop_app();
}

// Red text below the intro's buttons: the recorder's error, under its start again.
bool error_under_start(const platform::Pixels& p) {
  const std::optional<Box> start = green_button_above(720 - 90)(p);
  if (!start) return false;
  size_t n = 0;
  for (uint32_t y = start->bottom + 1; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      if (c[2] > 200 && c[1] > 75 && c[1] < 130 && c[0] > 65 && c[0] < 120) ++n;
    }
  return n > 40;
}

TEST(VoicePathHost, AMicrophoneUnpluggedMidTakeEndsTheCalibrationWithItsError) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  Microphone mic(rig);
  ASSERT_EQ(mic.problem(), "");
  std::string why;
  const std::string backend = rig.start_backend(why);
  ASSERT_EQ(why, "");
  rig.write_settings([&](Settings& s) { s.onboardingDone = false; });
  rig.set_app_env("VQ_FORCE_PHASE", "onboarding:3");
  rig.set_app_env("LANG", "en_US.UTF-8");
  rig.start_app(backend);
  std::optional<platform::TopLevelWindow> step;
  ASSERT_TRUE(wait_for([&] { return (step = rig.shown_sized(600, 720)).has_value(); }))
      << "no set-up window\n"
      << rig.what_happened();
  std::optional<platform::Pixels> intro;
  const std::optional<Box> start = open_calibration(rig, *step, &intro);
  ASSERT_TRUE(start) << "the own-voice card did not lead to the calibration\n"
                     << rig.what_happened();
  ASSERT_FALSE(error_under_start(*intro));

  mic.speak();
  ASSERT_TRUE(rig.click_at(*step, start->x(), start->y()));
  // The first take listens: the recorder replaced the intro, its meter lit by the reader.
  std::optional<platform::Pixels> listening;
  ASSERT_TRUE(wait_for([&] {
    listening = rig.capture(*step);
    return listening && !green_button_above(720 - 90)(*listening) &&
           coloured_pixels(*listening, accent) > 1000;
  })) << "the calibration never heard the reader\n"
      << rig.what_happened();
  keep_picture(listening, "voice-calibration-listening");
  ASSERT_TRUE(logged_takes(rig).empty()) << "the take ended before the microphone went";

  ASSERT_TRUE(mic.unplug());
  const auto unplugged = Clock::now();
  // Back at the intro with the error within seconds, not when the take's own limit (25 s)
  // would have cut it.
  std::optional<platform::Pixels> failed;
  EXPECT_TRUE(wait_for(
      [&] {
        failed = rig.capture(*step);
        return failed && error_under_start(*failed);
      },
      15s))
      << "the recorder did not tell the microphone was lost\n"
      << rig.what_happened();
  keep_picture(failed, "voice-calibration-microphone-lost");
  RecordProperty("error_after_s",
                 std::to_string(std::chrono::duration<double>(Clock::now() - unplugged).count()));
  EXPECT_TRUE(logged_takes(rig).empty()) << "a take was judged after the microphone went";
  (void)rig.stop_app();
}

}  // namespace
}  // namespace tolvera
