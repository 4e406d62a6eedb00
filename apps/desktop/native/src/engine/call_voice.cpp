#include "engine/call_voice.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "base/rt/channel_asio.hpp"
#include "engine/record.hpp"
#include "engine/status.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/runtime_asio.hpp"

namespace tolvera {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "tolvera_translate_lib::call_voice";
// The single-precision threshold, compared in double.
const double kLoudRms = static_cast<double>(0.016f);

void end_session(CallVoiceState& state) {
  {
    MutexLock lock(state.senderMutex);
    state.sender.reset();
  }
  std::optional<CallVoiceSession> task;
  {
    MutexLock lock(state.taskMutex);
    task.swap(state.task);
  }
  if (task && task->abort) task->abort();
}

}  // namespace

CallVoiceStatePtr call_voice_state_new(CallVoiceSessionFactory factory, EngineEventSender events,
                                       CaptureFlagsPtr micFlags, PlaybackQueuePtr cableQueue,
                                       platform::Clock* clock) {
  auto state = std::make_shared<CallVoiceState>(std::move(factory), std::move(events),
                                                std::move(micFlags), std::move(cableQueue), clock);
  call_voice_worker_start(*state);
  return state;
}

void call_voice_worker_start(CallVoiceState& state) {
  auto [sender, receiver] = frame_channel_new();
  CallVoiceSession session =
      state.factory ? state.factory(std::move(receiver)) : CallVoiceSession{};
  std::optional<CallVoiceSession> old;
  {
    MutexLock lock(state.taskMutex);
    old.swap(state.task);
    state.task = std::move(session);
  }
  if (old && old->abort) old->abort();
  MutexLock lock(state.senderMutex);
  state.sender = std::move(sender);
}

void call_voice_stop(CallVoiceState& state) {
  end_session(state);
}

void call_voice_offer_frame(CallVoiceState& state, const Frame& frame) {
  if (state.original.load(std::memory_order_relaxed)) {
    if (state.cableQueue) playback_queue_append(*state.cableQueue, frame);
    return;
  }
  MutexLock lock(state.senderMutex);
  if (state.sender) (void)try_send_frame(*state.sender, frame);
}

std::expected<bool, CallVoiceError> call_voice_apply(EngineRecord& record, bool original) {
  bool changed = false;
  {
    MutexLock lock(record.engineMutex);
    if (!record.run)
      return std::unexpected(CallVoiceError{CallVoiceErrorKind::NotRunning, "not_running"});
    std::shared_ptr<CallVoiceState> state = record.run->callVoice;
    if (!state) return std::unexpected(CallVoiceError{CallVoiceErrorKind::NotAuto, "not_auto"});
    changed = state->original.exchange(original) != original;
    if (changed) {
      if (state->cableQueue) playback_queue_clear(*state->cableQueue);
      if (original) {
        if (state->micFlags) state->micFlags->callVoice.store(true);
        end_session(*state);
        (void)state->events.send(
            EngineEvent{EngineEvent::Session{session_event_new("out", SessionState::Idle)}});
      } else {
        if (state->micFlags) state->micFlags->callVoice.store(false);
        call_voice_worker_start(*state);
      }
      state->lastSwitchMs.store(state->clock ? platform::unix_time_ms(*state->clock) : 0);
      log::info(kLogTarget, "[sala] voz na videochamada: {}", original ? "original" : "traduzida");
    }
  }
  if (changed) publish_engine_state(record);
  return changed;
}

bool CallSpeechDetector::push(std::span<const int16_t> frame) {
  double rms = 0.0;
  if (!frame.empty()) {
    double sum = 0.0;
    for (int16_t s : frame) {
      double x = s / 32768.0;
      sum += x * x;
    }
    rms = std::sqrt(sum / static_cast<double>(frame.size()));
  }
  if (rms >= kLoudRms) {
    ++loud_;
    quiet_ = 0;
    if (loud_ > 14) speaking_ = true;
  } else {
    ++quiet_;
    if (quiet_ > 19) {
      speaking_ = false;
      loud_ = 0;
    }
  }
  return speaking_;
}

rt::TaskHandle call_voice_task(platform::Runtime& runtime, FrameReceiver frames,
                               CallVoiceStatePtr state) {
  auto [handle, done] = rt::task_handle_new();
  asio::co_spawn(
      asio::make_strand(platform::io_context(runtime)),
      [frames = std::move(frames), state = std::move(state),
       done = std::move(done)]() mutable -> asio::awaitable<void> {
        CallSpeechDetector detector;
        rt::ChannelWatch watch(co_await asio::this_coro::executor, frames.shared_core(), nullptr);
        for (;;) {
          auto frame = co_await rt::async_receive(frames, watch);
          if (!frame) break;
          state->speech.store(detector.push(*frame));
        }
        state->speech.store(false);
        state.reset();
        done.finish();
      },
      asio::detached);
  return handle;
}

}  // namespace tolvera
