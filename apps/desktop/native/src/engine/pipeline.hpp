#pragma once
// The one road into a translation run: the start pipeline (run-time override, environment,
// ticket decision, engine start, tray refresh), the blocking bodies of the translation
// commands, and the automatic start after launch.
//
// Thread contract: the blocking bodies run on the runtime's blocking pool and may block for
// as long as engine start waits for the audio supervisor; the pipeline takes the Runtime
// lock only to copy the override.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine_start.hpp"
#include "engine/status.hpp"
#include "engine/supervisor/audio_thread.hpp"

namespace tolvera {

// Managed state: how this application starts "vq-audio". Empty: every start fails with
// the supervisor's absence.
struct AudioSupervisorSlot {
  AudioSupervisorStart start;
};

// Managed state: what the window code does as every start begins. A meeting window that is
// open closes, without the start of its own it would schedule when it closes: the user chose
// to translate here. Empty: nothing.
struct StartNeighbours {
  std::function<void(platform::App&)> close_meeting;
};

// Under the Runtime lock: the override's token, trimmed.
std::string runtime_token_read(platform::App& app);

// What engine start needs, from the application's services and managed states.
RunDeps run_deps(platform::App& app);

// What every start reads first: the run-time override (copied under its lock), whether the
// environment forces its server (`VQ_FORCE_ENV` present) or names one (`VQ_SERVER_URL` not
// blank), and the stored settings with the override applied.
struct StartInputs {
  RuntimeOverride runtime;
  bool forced = false;
  bool serverFromEnv = false;
  Settings settings;
};
StartInputs start_inputs(platform::App& app);

std::expected<void, StartError> start_translation_pipeline(platform::App& app,
                                                           std::optional<SalaJoin> join);

std::expected<EngineStatus, std::string> start_translation_blocking(platform::App& app);
EngineStatus stop_translation_blocking(platform::App& app);
EngineStatus get_state_blocking(platform::App& app);
std::expected<EngineStatus, std::string> start_sala_blocking(platform::App& app, SalaJoin join);

// A login start: from 0.8 s on, looks every 0.25 s (two minutes at most) for the pages'
// signed-in session (or a server the environment names), then starts once as the island's
// "Ligar" does; a failure is logged and shown as the engine's error.
void auto_start_task(platform::App& app);

}  // namespace tolvera
