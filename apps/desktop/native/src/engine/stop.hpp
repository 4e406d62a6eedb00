#pragma once
// Stopping a run without blocking the caller: the run leaves the slot at once, its tasks are
// told to end, and a detached stop task waits for them (at most 20 s after "vq-audio"
// ended) before it publishes the final phase, unless a newer run started meanwhile.
// Any thread; holds the engine lock only while taking the run out.

#include <chrono>

#include "engine/record.hpp"

namespace tolvera {

inline constexpr std::chrono::seconds kStopTaskWait{20};

// Does nothing when no run is stored.
void engine_stop(EngineRecord& record);

// Tears a run down as a stop does (stop signal, agent view, face link, push-to-talk, audio
// thread) but publishes nothing: for a run released in place by a concurrent start. The
// waiting happens on the runtime; the phase is left alone.
void engine_release_run(EngineRecord& record, Engine run);

// Empties the face link and the lip-sync outputs, as a stop and a failed start do.
void engine_clear_face_link(EngineRecord& record);

}  // namespace tolvera
