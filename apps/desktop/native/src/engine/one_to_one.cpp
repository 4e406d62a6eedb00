#include "engine/one_to_one.hpp"

#include <cmath>
#include <utility>

#include "audio/call_detect.hpp"
#include "base/build_info.hpp"
#include "platform/log.hpp"
#include "platform/services.hpp"
#include "platform/thread.hpp"

namespace tolvera {
namespace {

// Whether the stored run lowers the original voice, checked under the engine lock.
bool one_to_one_run(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  return record.run && record.run->lowerOriginal;
}

float clamped_original_level(float level) {
  if (!std::isfinite(level) || level >= 1.0f) return 1.0f;
  return level < 0.0f ? 0.0f : level;
}

}  // namespace

DuckRequest duck_one_to_one_target(EngineRecord& record) {
  if (!one_to_one_run(record)) return DuckRequest::none();
  if (record.callPath->load()) return DuckRequest::inactive();
  const float level = clamped_original_level(record.originalLevel.load());
  const bool speaking = duck_other_speaking(record);
  const bool hold = duck_recent_hold(record);
  if (level < 1.0f && speaking && !hold) return DuckRequest::active(level);
  return DuckRequest::inactive();
}

bool duck_other_speaking(EngineRecord& record) {
  if (!record.inReady.load() || !record.otherSpeaking.load()) return false;
  const uint64_t frames = duck_call_frames(record);
  const uint64_t mark = record.lastSentenceFrame.load();
  if ((frames > mark ? frames - mark : 0) < kDuckSpeechFrames) return true;
  if (record.otherSpeaking.exchange(false))
    log::warn(kEngineTarget,
              "[duck] chamada 1->1: a outra pessoa fala há 10 s sem tradução; a videochamada "
              "volta ao volume dela");
  return false;
}

bool duck_recent_hold(EngineRecord& record) {
  const auto now = record.env.clock->now();
  auto last = record.lastPassthrough.lock();
  return *last && std::chrono::duration_cast<std::chrono::seconds>(now - **last) < kDuckHold;
}

uint64_t duck_call_frames(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  return record.run ? record.run->callMeters->voicedNoPlayback.load() : 0;
}

OutputGainsPtr one_to_one_duck_gains(EngineRecord& record) {
  MutexLock lock(record.engineMutex);
  if (!record.run || !record.run->lowerOriginal) return nullptr;
  // The supervisor plays the call in the application through its own headphones queue.
  return record.run->supervisorGains;
}

OneToOneLink one_to_one_link(const std::shared_ptr<EngineRecord>& record) {
  return OneToOneLink{
      .generation = [record] { return record->generation.load(); },
      .gains = [record] { return one_to_one_duck_gains(*record); },
      .target = [record] { return duck_one_to_one_target(*record); },
      .inAppPlayback = [record] { return record->callPath->load(); },
      .otherSpeaking = [record] { return duck_other_speaking(*record); },
      .recentHold = [record] { return duck_recent_hold(*record); },
      .originalLevel = [record] { return record->originalLevel.load(); },
      // The call capture here is never a per-process one, so no process id is tracked.
      .callAppPid = nullptr,
      .onSpeaker = record->onSpeaker,
  };
}

void duck_one_to_one_start(EngineRecord& record, DuckStatePtr duck,
                           std::shared_ptr<platform::Services> services) {
  const uint64_t generation = record.generation.load();
  auto body = [record = record.shared_from_this(), duck = std::move(duck),
               services = std::move(services), generation] {
    OneToOneEnv env{.duck = duck,
                    .clock = services->clock(),
                    .processes = services->processes(),
                    .detect = [services] { return find_call_app(*services); },
                    .startWorker = {}};
    duck_one_to_one_thread(one_to_one_link(record), generation, std::move(env));
  };
  auto thread = spawn_named_thread("vq-duck-1to1", std::move(body));
  if (!thread) {
    log::warn(kEngineTarget, "[duck] chamada 1->1: thread não iniciou: {}", thread.error());
    return;
  }
  thread->detach();
}

}  // namespace tolvera
