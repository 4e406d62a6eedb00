#include "platform_fake/fake_screen.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tolvera::platform::fake {

std::expected<std::vector<TopLevelWindow>, ScreenError> FakeScreen::top_level_windows() {
  MutexLock lock(mutex_);
  if (enumeration_failure_) return std::unexpected(*enumeration_failure_);
  std::vector<TopLevelWindow> out;
  for (const Window& w : windows_) out.push_back(w.info);
  return out;
}

std::string FakeScreen::process_image_path(uint32_t pid) {
  MutexLock lock(mutex_);
  ++path_queries_[pid];
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::string() : it->second;
}

std::expected<Pixels, ScreenError> FakeScreen::capture_window(WindowId window) {
  MutexLock lock(mutex_);
  captures_.push_back(fmt::format("window:{}", window.value));
  for (const Window& w : windows_) {
    if (w.info.id == window && w.picture) return *w.picture;
  }
  return std::unexpected(ScreenError{ScreenErrorKind::NotFound, "window gone"});
}

std::expected<ScreenMonitor, ScreenError> FakeScreen::monitor_nearest(WindowId window) {
  MutexLock lock(mutex_);
  for (const Window& w : windows_) {
    if (!(w.info.id == window)) continue;
    for (const auto& [m, picture] : monitors_)
      if (m.id == w.monitor) return m;
  }
  if (monitors_.empty()) return std::unexpected(ScreenError{ScreenErrorKind::NotFound, "none"});
  return monitors_.front().first;
}

std::expected<ScreenMonitor, ScreenError> FakeScreen::primary_monitor() {
  MutexLock lock(mutex_);
  if (monitors_.empty()) return std::unexpected(ScreenError{ScreenErrorKind::NotFound, "none"});
  return monitors_.front().first;
}

std::expected<Pixels, ScreenError> FakeScreen::capture_monitor(const ScreenMonitor& monitor) {
  MutexLock lock(mutex_);
  captures_.push_back(fmt::format("monitor:{}", monitor.id));
  for (const auto& [m, picture] : monitors_)
    if (m.id == monitor.id) return picture;
  return std::unexpected(ScreenError{ScreenErrorKind::NotFound, "monitor gone"});
}

void FakeScreen::set_windows(std::vector<Window> windows) {
  MutexLock lock(mutex_);
  windows_ = std::move(windows);
}

void FakeScreen::set_process(uint32_t pid, std::string image_path) {
  MutexLock lock(mutex_);
  processes_[pid] = std::move(image_path);
}

void FakeScreen::add_monitor(ScreenMonitor monitor, std::expected<Pixels, ScreenError> picture) {
  MutexLock lock(mutex_);
  monitors_.emplace_back(monitor, std::move(picture));
}

void FakeScreen::fail_enumeration(std::optional<ScreenError> failure) {
  MutexLock lock(mutex_);
  enumeration_failure_ = std::move(failure);
}

std::vector<std::string> FakeScreen::captures() const {
  MutexLock lock(mutex_);
  return captures_;
}

std::map<uint32_t, int> FakeScreen::path_queries() const {
  MutexLock lock(mutex_);
  return path_queries_;
}

Pixels solid_pixels(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.bgrx.resize(size_t{width} * height * 4);
  for (size_t i = 0; i < p.bgrx.size(); i += 4) {
    p.bgrx[i] = b;
    p.bgrx[i + 1] = g;
    p.bgrx[i + 2] = r;
    p.bgrx[i + 3] = 0;
  }
  return p;
}

}  // namespace tolvera::platform::fake
