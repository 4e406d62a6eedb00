// The calibration's takes and their verdicts, the stop, the playback of a take, the WAV
// export and the answers' JSON.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "audio/test_playback.hpp"
#include "base/json/write.hpp"
#include "engine/status.hpp"
#include "platform/log.hpp"
#include "shell/calib.hpp"

namespace tolvera {
namespace {

constexpr std::string_view kLogTarget = "tolvera_translate_lib::calib";
constexpr size_t kTakeMeterBlocks = 1500;  // 30 s of 20 ms blocks
constexpr uint32_t kWavRate = 24000;

// IEEE total order, so a NaN level cannot break the sort.
bool total_order_less(float a, float b) {
  auto key = [](float f) {
    int32_t k = std::bit_cast<int32_t>(f);
    return k ^ ((k >> 31) & 0x7fffffff);
  };
  return key(a) < key(b);
}

float percentile(std::vector<float> values, float share) {
  std::sort(values.begin(), values.end(), total_order_less);
  const float at = std::round(static_cast<float>(values.size() - 1) * share);
  const size_t idx = at <= 0.0f ? 0 : static_cast<size_t>(at);
  return values[std::min(idx, values.size() - 1)];
}

// A level history alone: what the rating reads, copied out of the capture's lock.
VoiceMeter meter_copy(const VoiceMeter& meter) {
  VoiceMeter out;
  out.history = meter.history;
  out.hasDetector = meter.hasDetector;
  out.raw = meter.raw;
  return out;
}

// Whether one of the take's last six blocks still held speech.
bool ends_in_speech(const VoiceMeter& take) {
  const std::optional<float> floor = meter_noise_floor(take);
  if (!floor) return false;
  const size_t n = take.history.size();
  for (size_t i = n - std::min<size_t>(n, 6); i < n; ++i) {
    const VoiceBlock& b = take.history[i];
    const bool loud = take.hasDetector ? (b.voice && b.db > *floor + 6.0f) : b.db > *floor + 9.0f;
    if (loud) return true;
  }
  return false;
}

std::vector<int16_t> convert_rate(std::span<const int16_t> samples, uint32_t rate,
                                  uint32_t out_rate) {
  Resampler r = resampler_new(std::max<uint32_t>(rate, 1), out_rate);
  return resample_i16(r, samples);
}

float seconds_of(size_t samples, uint32_t rate) {
  return rate == 0 ? 0.0f : static_cast<float>(samples) / static_cast<float>(rate);
}

// "Some((Good, None, -23.0, -61.0))", or "None".
std::string reading_summary(const std::optional<MicQuality>& q) {
  if (!q) return "None";
  auto title = [](std::string_view word) {
    std::string t(word);
    if (!t.empty()) t[0] = static_cast<char>(t[0] - 'a' + 'A');
    return t;
  };
  return fmt::format("Some(({}, {}, {:.1f}, {:.1f}))", title(mic_level_name(q->level)),
                     title(mic_reason_name(q->reason)), std::round(q->voiceDb),
                     std::round(q->noiseDb));
}

// Little-endian fields written at fixed offsets of a buffer sized once.
void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v & 0xff);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_tag(uint8_t* at, const char (&tag)[5]) {
  std::memcpy(at, tag, 4);
}

}  // namespace

// ---- Takes ----

std::expected<void, std::string> calib_begin(CalibSlot& slot, uint32_t idx) {
  MutexLock lock(slot.mutex);
  if (!slot.session) return std::unexpected(std::string("not_started"));
  if (slot.session->durationS) return std::unexpected(std::string("stopped"));
  auto s = slot.session->capture->state.lock();
  s->readingMode = true;
  s->takeState = 1;
  s->takeIdx = idx;
  s->recorded.clear();
  s->takeMeter = voice_meter_new(std::max<uint32_t>(s->rate, 1));
  s->takeMeter.history.set_limit(kTakeMeterBlocks);
  s->takeMeter.raw = s->rawMode;
  s->takeWindow = LevelWindow{};
  s->blockLevels.clear();
  return {};
}

TakeRating rate_calib_take(const VoiceMeter& take, std::optional<float> background, bool raw,
                           bool forced) {
  std::vector<float> speech;
  size_t clipped = 0;
  for (const auto& [db, clip] : meter_speech_blocks(take)) {
    speech.push_back(db);
    if (clip) ++clipped;
  }
  TakeRating r;
  const bool cut = forced && ends_in_speech(take);
  r.speechS = static_cast<float>(speech.size()) * 0.02f;
  r.voiceDb = speech.empty() ? -90.0f : percentile(speech, 0.8f);
  const float clip_ratio = static_cast<float>(clipped) / static_cast<float>(speech.size());
  r.noiseDb = background.value_or(-90.0f);
  if (r.speechS < 0.6f)
    r.verdict = "none";
  else if (clip_ratio > 0.05f)
    r.verdict = "hot";
  else if (r.voiceDb < -42.0f)
    r.verdict = "low";
  else if (background && r.voiceDb - *background < (raw ? 15.0f : 22.0f))
    r.verdict = "noise";
  else if (cut)
    r.verdict = "cutEnd";
  else
    r.verdict = "good";
  return r;
}

std::expected<CalibTake, std::string> calib_end(CalibSlot& slot, uint32_t idx, bool forced) {
  MutexLock lock(slot.mutex);
  if (!slot.session) return std::unexpected(std::string("not_started"));
  CalibCapture& capture = *slot.session->capture;
  CalibTake take;
  VoiceMeter take_meter;
  VoiceMeter session_meter;
  uint32_t rate = 0;
  bool raw = false;
  {
    auto s = capture.state.lock();
    if (s->takeState == 0 || s->takeIdx != idx) return std::unexpected(std::string("not_open"));
    s->takeState = 0;
    if (s->takes.size() >= kCalibTakesMax && !s->takes.contains(idx)) {
      s->recorded.clear();
      s->blockLevels.clear();
      return std::unexpected(std::string("too_many_takes"));
    }
    // Copies: the next take's samples go into storage already reserved.
    take.samples.assign(s->recorded.begin(), s->recorded.end());
    s->recorded.clear();
    take.blocksDb.assign(s->blockLevels.begin(), s->blockLevels.end());
    s->blockLevels.clear();
    take_meter = meter_copy(s->takeMeter);
    session_meter = meter_copy(s->sessionMeter);
    rate = s->rate;
    raw = s->rawMode;
  }
  // Rated without the capture's lock, so the capture callback goes on meanwhile.
  const auto cut = static_cast<size_t>(static_cast<float>(rate) * 0.5f);
  if (!forced && take.samples.size() > 2 * cut) {
    take.samples.resize(take.samples.size() - cut);
    const float kept_s =
        static_cast<float>(take.samples.size()) / static_cast<float>(std::max<uint32_t>(rate, 1));
    const auto windows = std::max<size_t>(1, static_cast<size_t>(std::ceil(kept_s / 0.1f)));
    if (take.blocksDb.size() > windows) take.blocksDb.resize(windows);
  }
  std::optional<float> background = meter_noise_estimate(session_meter);
  if (!background) background = meter_noise_estimate(take_meter);
  TakeRating rating = rate_calib_take(take_meter, background, raw, forced);
  take.verdict = std::move(rating.verdict);
  take.idx = idx;
  take.durationS = seconds_of(take.samples.size(), rate);
  take.speechS = rating.speechS;
  take.voiceDb = rating.voiceDb;
  take.noiseDb = rating.noiseDb;
  log::info(kLogTarget,
            "[calib] frase {}: {:.1f} s, fala {:.1f} s, voz {:.0f} dBFS, ruído {:.0f} dBFS -> {}",
            idx, take.durationS, take.speechS, take.voiceDb, take.noiseDb, take.verdict);

  CalibTake answer = take;
  answer.samples.clear();
  capture.state.lock()->takes.insert_or_assign(idx, std::move(take));
  return answer;
}

std::expected<void, std::string> calib_drop(CalibSlot& slot, uint32_t idx) {
  MutexLock lock(slot.mutex);
  if (!slot.session) return std::unexpected(std::string("not_started"));
  auto s = slot.session->capture->state.lock();
  if (s->takeState == 1 && s->takeIdx == idx) {
    s->takeState = 0;
    s->recorded.clear();
    s->blockLevels.clear();
  }
  s->takes.erase(idx);
  return {};
}

// ---- Stop, playback, export ----

std::expected<CalibStopReply, std::string> calib_stop_blocking(CalibSlot& slot,
                                                               const CalibEnv& env) {
  std::expected<CalibStopReply, std::string> result = std::unexpected(std::string("not_started"));
  {
    MutexLock lock(slot.mutex);
    if (slot.session) {
      CalibSession& session = *slot.session;
      if (session.stop) session.stop->raise();
      // The capture thread takes only the capture's lock, so joining here cannot wait on us.
      if (session.captureThread && session.captureThread->joinable()) session.captureThread->join();
      session.captureThread.reset();
      CalibStopReply reply;
      reply.device = session.deviceName;
      size_t good = 0;
      {
        auto s = session.capture->state.lock();
        reply.reading = measure_take(s->sessionMeter);
        if (s->readingMode) {
          s->takeState = 0;
          s->recorded.clear();
          const JoinedTakes joined = join_good_takes(s->takes, s->rate);
          reply.durationS = seconds_of(joined.samples.size(), s->rate);
          reply.speechS = joined.speechS;
        } else {
          reply.durationS = seconds_of(s->recorded.size(), s->rate);
          reply.speechS = reply.reading ? reply.reading->speechS : 0.0f;
        }
        for (const auto& [i, take] : s->takes) good += take.verdict == "good";
      }
      session.durationS = reply.durationS;
      log::info(kLogTarget, "[calib] fim: {:.1f} s ({} frases boas), leitura {}", reply.durationS,
                good, reading_summary(reply.reading));
      result = std::move(reply);
    }
  }
  env.hold(false, false);
  return result;
}

std::expected<float, std::string> calib_play_blocking(CalibSlot& slot, const CalibEnv& env,
                                                      uint32_t idx) {
  bool present = false;
  bool stopped = false;
  {
    MutexLock lock(slot.mutex);
    present = slot.session.has_value();
    stopped = present && slot.session->durationS.has_value();
  }
  const bool held = env.hold(true, true);
  std::expected<float, std::string> result = std::unexpected(std::string("not_started"));
  std::vector<int16_t> samples;
  bool found = false;
  {
    MutexLock lock(slot.mutex);
    if (slot.session) {
      auto s = slot.session->capture->state.lock();
      if (auto it = s->takes.find(idx); it != s->takes.end()) {
        samples = convert_rate(it->second.samples, s->rate, 16000);
        found = true;
      } else {
        result = std::unexpected(std::string("no_take"));
      }
    }
  }
  if (found) result = play_recorded_samples(env.audio, env.clock, "", samples);
  // While the calibration records, the translation stays held (not its microphone).
  if (held) env.hold(present && !stopped, false);
  return result;
}

std::vector<uint8_t> calib_wav_bytes(std::span<const int16_t> samples) {
  const auto data_size = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out(44 + samples.size() * 2);
  uint8_t* p = out.data();
  put_tag(p, "RIFF");
  put_u32(p + 4, 36 + data_size);
  put_tag(p + 8, "WAVE");
  put_tag(p + 12, "fmt ");
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);  // PCM
  put_u16(p + 22, 1);  // mono
  put_u32(p + 24, kWavRate);
  put_u32(p + 28, kWavRate * 2);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  put_tag(p + 36, "data");
  put_u32(p + 40, data_size);
  for (size_t i = 0; i < samples.size(); ++i)
    put_u16(p + 44 + 2 * i, static_cast<uint16_t>(samples[i]));
  return out;
}

std::expected<std::vector<uint8_t>, std::string> calib_wav_blocking(CalibSlot& slot) {
  MutexLock lock(slot.mutex);
  if (!slot.session) return std::unexpected(std::string("not_started"));
  if (!slot.session->durationS) return std::unexpected(std::string("still_recording"));
  auto s = slot.session->capture->state.lock();
  std::vector<int16_t> converted;
  if (s->readingMode)
    converted = convert_rate(join_good_takes(s->takes, s->rate).samples, s->rate, kWavRate);
  else
    converted = convert_rate(s->recorded, s->rate, kWavRate);
  return calib_wav_bytes(converted);
}

// ---- Answers ----

std::string write_calib_start_reply(const CalibStartReply& reply) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "device", reply.device);
  json_field_bool(out, any, "raw", reply.raw);
  json_field_bool(out, any, "engineRunning", reply.engineRunning);
  return out + "}";
}

std::string write_calib_status(const CalibStatus& status) {
  std::string out = "{";
  bool any = false;
  json_field_bool(out, any, "recording", status.recording);
  json_field_f32(out, any, "elapsedS", status.elapsedS);
  json_field_f32(out, any, "level", status.level);
  json_field_f32(out, any, "levelDb", status.levelDb);
  json_field_f32(out, any, "peakDb", status.peakDb);
  json_field_bool(out, any, "clip", status.clip);
  json_field_bool(out, any, "voice", status.voice);
  json_field_raw(out, any, "reading", write_mic_quality(status.reading));
  return out + "}";
}

std::string write_calib_take(const CalibTake& take) {
  std::string out = "{";
  bool any = false;
  json_field_u64(out, any, "idx", take.idx);
  json_field_f32(out, any, "durationS", take.durationS);
  json_field_f32(out, any, "speechS", take.speechS);
  json_field_f32(out, any, "voiceDb", take.voiceDb);
  json_field_f32(out, any, "noiseDb", take.noiseDb);
  json_field_text(out, any, "verdict", take.verdict);
  json_field_key(out, any, "blocksDb");
  out += '[';
  for (size_t i = 0; i < take.blocksDb.size(); ++i) {
    if (i > 0) out += ',';
    json_write_f32(out, take.blocksDb[i]);
  }
  return out + "]}";
}

std::string write_calib_stop_reply(const CalibStopReply& reply) {
  std::string out = "{";
  bool any = false;
  json_field_text(out, any, "device", reply.device);
  json_field_f32(out, any, "durationS", reply.durationS);
  json_field_f32(out, any, "speechS", reply.speechS);
  json_field_raw(out, any, "reading", write_mic_quality(reply.reading));
  return out + "}";
}

}  // namespace tolvera
