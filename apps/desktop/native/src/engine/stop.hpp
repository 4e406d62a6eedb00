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

// Tells every start still waiting for its audio thread to give up waiting: it stores what it
// built and stops it at once, so engine_wait_stopped covers its sessions' goodbyes. Used by
// the exit; a stop alone leaves a start under way to finish.
void engine_cancel_starts(EngineRecord& record);

// Ends a run released in place by a concurrent start: its stop signal, call voice, own
// push-to-talk state and audio thread, as a stop would, but publishes nothing and leaves the
// process-wide agent view, face link and push-to-talk hook to the stored run. The waiting
// happens on the runtime; the phase is left alone.
void engine_release_run(EngineRecord& record, Engine run);

// Waits until every stop begun so far has ended: its run's tasks finished (the sessions said
// goodbye) or were abandoned at the stop's own deadline. False when `limit` passed first.
// Any thread but the runtime's own.
bool engine_wait_stopped(EngineRecord& record, std::chrono::milliseconds limit);

// Empties the face link and the lip-sync outputs, as a stop and a failed start do.
void engine_clear_face_link(EngineRecord& record);

}  // namespace tolvera
