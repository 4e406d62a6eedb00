#pragma once
// The translation engine. Its parts live in engine/: record.hpp (the engine record, the
// managed state EngSlot, hold and stop), status.hpp (the status the pages see), emit.hpp
// (page events), event.hpp and event_task.hpp (the run's event channel and its task),
// stop.hpp, identity.hpp (session id, fingerprint, levels). The take verdict
// lives with the audio side (audio/quality.hpp).

#include "audio/quality.hpp"  // IWYU pragma: export
