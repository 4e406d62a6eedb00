#pragma once
// A scripted desktop: windows, processes, monitors and the pictures they give, with failures
// to inject. Records every capture it was asked for.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform::fake {

class FakeScreen final : public Screen {
 public:
  struct Window {
    TopLevelWindow info;
    // What capture_window gives; an error when unset.
    std::optional<std::expected<Pixels, ScreenError>> picture;
    uint64_t monitor = 0;  // the id monitor_nearest answers
  };

  std::expected<std::vector<TopLevelWindow>, ScreenError> top_level_windows() override;
  std::string process_image_path(uint32_t pid) override;
  std::expected<Pixels, ScreenError> capture_window(WindowId window) override;
  std::expected<ScreenMonitor, ScreenError> monitor_nearest(WindowId window) override;
  std::expected<ScreenMonitor, ScreenError> primary_monitor() override;
  std::expected<Pixels, ScreenError> capture_monitor(const ScreenMonitor& monitor) override;

  void set_windows(std::vector<Window> windows);
  void set_process(uint32_t pid, std::string image_path);
  // The first monitor added is the primary one.
  void add_monitor(ScreenMonitor monitor, std::expected<Pixels, ScreenError> picture);
  void fail_enumeration(std::optional<ScreenError> failure);

  // "window:<id>" or "monitor:<id>" per capture, in order.
  std::vector<std::string> captures() const;
  // How often each process's path was asked for.
  std::map<uint32_t, int> path_queries() const;

 private:
  mutable Mutex mutex_;
  std::vector<Window> windows_ TOLVERA_GUARDED_BY(mutex_);
  std::map<uint32_t, std::string> processes_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<std::pair<ScreenMonitor, std::expected<Pixels, ScreenError>>> monitors_
      TOLVERA_GUARDED_BY(mutex_);
  std::optional<ScreenError> enumeration_failure_ TOLVERA_GUARDED_BY(mutex_);
  std::vector<std::string> captures_ TOLVERA_GUARDED_BY(mutex_);
  std::map<uint32_t, int> path_queries_ TOLVERA_GUARDED_BY(mutex_);
};

// A picture of one colour (blue, green, red).
Pixels solid_pixels(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r);

}  // namespace tolvera::platform::fake
