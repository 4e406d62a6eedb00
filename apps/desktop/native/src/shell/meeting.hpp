#pragma once
// The meeting window's record.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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
  std::mutex mutex;
  std::optional<MeetingInfo> info;
};

}  // namespace tolvera
