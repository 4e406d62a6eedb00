#include "engine/stop.hpp"

#include <fmt/format.h>

#include "base/build_info.hpp"
#include "engine/call_voice.hpp"
#include "engine/status.hpp"
#include "platform/log.hpp"

namespace tolvera {

namespace {

double frames_s(const std::atomic<uint64_t>& n) {
  return static_cast<double>(n.load()) * 0.02;
}
double samples_s(const std::atomic<uint64_t>& n) {
  return static_cast<double>(n.load()) / 16000.0;
}

void log_statistics(const Engine& run) {
  if (!log::enabled(log::Level::Info)) return;
  const auto modes = run.diagnostics->callCaptureModes.get();
  std::string joined;
  for (const auto& mode : modes) {
    if (!joined.empty()) joined += '+';
    joined += mode;
  }
  if (joined.empty()) joined = "nenhuma";
  const CaptureMeters& mic = *run.micMeters;
  const CaptureMeters& call = *run.callMeters;
  log::info(kEngineTarget,
            "[engine] parada: via de entrada {:.0f} s enviados, {:.0f} s em silêncio (nossa voz "
            "tocando); voz traduzida {:.0f} s tocados; mic {:.0f} s enviados; captura da "
            "chamada: {}",
            frames_s(call.sent), frames_s(call.gated), samples_s(run.outQueue->total),
            frames_s(mic.sent), joined);
  log::info(kEngineTarget,
            "[engine] nível da captura da chamada: {:.0f} s com som, {:.0f} s no teto "
            "(estourado), de {:.0f} s enviados",
            frames_s(call.voiced), frames_s(call.clipped), frames_s(call.sent));
  const LoopCancelStats& loop = *run.diagnostics->loopStats;
  const double cancelled = static_cast<double>(loop.cancelledBlocks.load()) * 0.01;
  const double silenced = static_cast<double>(loop.silencedBlocks.load()) * 0.01;
  if (cancelled + silenced > 0) {
    const uint64_t blocks = loop.cancelledBlocks.load();
    const double average = blocks == 0 ? 0.0
                                       : (static_cast<double>(loop.removedDbTenths.load()) / 10.0) /
                                             static_cast<double>(blocks);
    log::info(kEngineTarget,
              "[engine] nossa voz no som dos fones: {:.0f} s cancelados ({:.0f} dB retirados em "
              "média), {:.0f} s em silêncio (sem prova do cancelamento), atraso achado {} "
              "vez(es)",
              cancelled, average, silenced, loop.delayLocks.load());
  }
  log::info(kEngineTarget,
            "[engine] voz: buracos no meio da fala (rebuffer) cabo {} / monitor {} / fones {}; "
            "underruns {} / {} / {}; fones tocaram {:.0f} s",
            run.outQueue->rebuffers.load(), run.monitorQueue->rebuffers.load(),
            run.inQueue->rebuffers.load(), run.outQueue->underruns.load(),
            run.monitorQueue->underruns.load(), run.inQueue->underruns.load(),
            samples_s(run.inQueue->total));
}

// Counts a stop as pending for as long as it lives.
class PendingStop {
 public:
  explicit PendingStop(EngineRecord& record) : record_(record) { ++*record_.stopsPending.lock(); }
  ~PendingStop() {
    auto pending = record_.stopsPending.lock();
    --*pending;
    record_.stopEnded.notify_all();
  }
  PendingStop(const PendingStop&) = delete;
  PendingStop& operator=(const PendingStop&) = delete;

 private:
  EngineRecord& record_;
};

// The detached part of a stop: join "vq-audio", wait for the run's tasks until the
// deadline, release the run, then (`publish`) the final phase.
struct StopTask : std::enable_shared_from_this<StopTask> {
  std::shared_ptr<EngineRecord> record;
  std::optional<PendingStop> pending;
  std::optional<Engine> run;
  std::optional<NamedThread> audio;
  uint64_t generation = 0;
  bool publish = true;
  platform::Clock::TimePoint deadline{};
  size_t next = 0;

  void start() {
    auto self = shared_from_this();
    if (audio && audio->joinable()) {
      record->env.spawn_blocking([self] {
        self->audio->join();
        self->record->env.spawn([self] { self->begin_wait(); });
      });
    } else {
      begin_wait();
    }
  }

  void begin_wait() {
    deadline = record->env.clock->now() + kStopTaskWait;
    wait_next();
  }

  // One task at a time, in spawn order; whichever comes first of its end and the deadline
  // moves on (a passed deadline abandons the rest without cancelling them).
  void wait_next() {
    while (next < run->tasks.size() && run->tasks[next].done()) ++next;
    if (next >= run->tasks.size()) return finish();
    const auto now = record->env.clock->now();
    if (now >= deadline) return finish();
    auto self = shared_from_this();
    auto won = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<std::atomic<platform::Timers::Id>>(0);
    timer->store(record->env.timers->after(deadline - now, [self, won] {
      if (!won->exchange(true)) self->record->env.spawn([self] { self->finish(); });
    }));
    run->tasks[next].on_done([self, won, timer] {
      if (won->exchange(true)) return;
      if (auto id = timer->load()) self->record->env.timers->cancel(id);
      self->record->env.spawn([self] {
        ++self->next;
        self->wait_next();
      });
    });
  }

  void finish() {
    run.reset();
    audio.reset();
    publish_end();
    pending.reset();
  }

  void publish_end() {
    if (!publish) return;
    EngineRecord& rec = *record;
    bool current = rec.generation.load() == generation && !engine_is_running(rec);
    if (!current) {
      log::info(kEngineTarget,
                "[engine] parada antiga terminou depois de um novo início; status mantido");
      return;
    }
    std::optional<ServerError> error;
    error = std::exchange(*rec.lastServerError.lock(), std::nullopt);
    if (error) {
      set_engine_error(rec, std::move(error->text), std::move(error->code));
    } else {
      set_engine_phase(rec, EnginePhase::Idle);
    }
  }
};

// Everything a stop does to a run after it left the slot. A run released in place
// (`publish` false) leaves the process-wide agent view, face link and push-to-talk hook to
// the run that replaced it.
void tear_down(EngineRecord& record, Engine run, bool publish) {
  run.stop.raise();
  if (publish) {
    record.agentView->enabled.exchange(false);
    log_statistics(run);
    engine_clear_face_link(record);
  }
  if (auto voice = std::exchange(run.callVoice, nullptr)) call_voice_stop(*voice);
  if (publish && record.env.clear_ptt_hook) record.env.clear_ptt_hook();
  run.ptt.reset();
  run.audioControl.reset();

  auto task = std::make_shared<StopTask>();
  task->record = record.shared_from_this();
  task->pending.emplace(record);
  task->audio = std::move(run.audioThread);
  run.audioThread.reset();
  task->run.emplace(std::move(run));
  task->generation = record.generation.load();
  task->publish = publish;
  record.env.spawn([task] { task->start(); });
}

}  // namespace

void engine_clear_face_link(EngineRecord& record) {
  if (record.env.clear_face_link) record.env.clear_face_link();
}

bool engine_wait_stopped(EngineRecord& record, std::chrono::milliseconds limit) {
  auto pending = record.stopsPending.lock();
  return pending.lock().wait_for(record.stopEnded, limit, [&pending] { return *pending == 0; });
}

void engine_stop(EngineRecord& record) {
  std::optional<Engine> run;
  {
    MutexLock lock(record.engineMutex);
    run.swap(record.run);
  }
  if (!run) return;
  set_engine_phase(record, EnginePhase::Stopping);
  const TrayNotifierPtr tray = *record.tray.lock();
  if (tray && *tray) (*tray)(0, std::nullopt);
  tear_down(record, std::move(*run), true);
}

void engine_cancel_starts(EngineRecord& record) {
  std::vector<std::shared_ptr<rt::StopSender>> cancels = *record.startCancels.lock();
  for (const auto& cancel : cancels) cancel->raise();
}

void engine_release_run(EngineRecord& record, Engine run) {
  tear_down(record, std::move(run), false);
}

}  // namespace tolvera
