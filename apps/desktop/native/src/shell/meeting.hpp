#pragma once
// The meeting window's record.

#include <cstdint>
#include <optional>
#include <string>

#include "base/sync.hpp"

namespace tolvera {

struct MeetingInfo {
  std::string room;
  std::string title;
  uint64_t since = 0;
  uint32_t people = 0;
  bool muted = false;
  bool open = false;
};

// Managed state: the open meeting window's record; none when no meeting window is open.
struct MeetingState {
  Mutex mutex;
  std::optional<MeetingInfo> info TOLVERA_GUARDED_BY(mutex);
};

}  // namespace tolvera
