#pragma once
// A scripted desktop behind an application handle: windows with frames, states and input
// regions, monitors with work areas and scale factors, and a pointer. Main-thread jobs run at
// once on the caller's thread. Records the window calls it was asked for, and emitted events.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app_framework.hpp"
#include "platform_fake/fake_services.hpp"
#include "platform_fake/recording_app.hpp"
#include "support/scripted_app.hpp"

namespace tolvera::test {

struct FakeWindow {
  platform::WindowConfig config;
  bool visible = true;
  platform::PhysicalPosition position;  // outer
  platform::PhysicalSize size;          // outer
  int32_t title_bar = 0;                // inner top below the outer top
  double scale = 1;
  platform::WindowFlags flags;
  std::string url;
  std::string title;
  std::optional<std::vector<platform::LogicalRect>> input_region;
  bool resizable = true;
  std::optional<platform::LogicalSize> min_size;
  // The caption boards shown in it, in order. A board's rows take 100 px of width each and
  // 20 px of height a line (held, as the painter holds them, while the board asks).
  std::vector<platform::CaptionBoard> boards;
  platform::LogicalSize board_content;
};

class FakeDesktop final : private ScriptedServices, public platform::fake::RecordingApp {
 public:
  // The managed states the window code uses are registered; `root` holds the store.
  explicit FakeDesktop(const std::filesystem::path& root);

  platform::fake::FakeServices& fake() { return fake_; }

  // ---- Script ----
  // The first monitor added is the primary one.
  void add_monitor(platform::Monitor monitor);
  void add_window(std::string label, FakeWindow window);
  FakeWindow window(std::string_view label) const;  // a copy; empty when absent
  bool has(std::string_view label) const;
  void edit(std::string_view label, const std::function<void(FakeWindow&)>& change);
  void set_cursor(std::optional<platform::PhysicalPosition> cursor);
  // Operations named here ("create_window", "set_window_position", ...) fail.
  void fail(std::string operation, bool failing = true);
  // "op label args" for every changing call, in order.
  std::vector<std::string> calls() const;
  void clear_calls();

  // ---- App ----
  std::expected<void, std::string> run_on_main_thread(std::function<void()> job) override;
  std::vector<std::string> window_labels() override;
  std::expected<void, std::string> create_window(platform::WindowConfig config) override;
  std::expected<void, std::string> destroy_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<bool, std::string> window_visible(std::string_view label) override;
  std::expected<void, std::string> set_window_title(std::string_view label,
                                                    std::string_view title) override;
  std::expected<void, std::string> set_window_size(std::string_view label,
                                                   platform::LogicalSize size) override;
  std::expected<void, std::string> set_window_position(
      std::string_view label, platform::PhysicalPosition position) override;
  std::expected<platform::PhysicalPosition, std::string> window_outer_position(
      std::string_view label) override;
  std::expected<platform::PhysicalSize, std::string> window_outer_size(
      std::string_view label) override;
  std::expected<platform::PhysicalSize, std::string> window_inner_size(
      std::string_view label) override;
  std::expected<double, std::string> window_scale_factor(std::string_view label) override;
  std::expected<std::optional<platform::Monitor>, std::string> current_monitor(
      std::string_view label) override;
  std::expected<std::optional<platform::Monitor>, std::string> primary_monitor() override;
  std::expected<platform::PhysicalPosition, std::string> window_inner_position(
      std::string_view label) override;
  std::expected<platform::WindowFlags, std::string> window_flags(std::string_view label) override;
  std::expected<void, std::string> set_window_resizable(std::string_view label,
                                                        bool resizable) override;
  std::expected<void, std::string> set_window_min_size(
      std::string_view label, std::optional<platform::LogicalSize> size) override;
  std::expected<void, std::string> maximize_window(std::string_view label) override;
  std::expected<std::string, std::string> window_url(std::string_view label) override;
  std::expected<void, std::string> load_window_url(std::string_view label,
                                                   std::string_view url) override;
  std::expected<std::optional<platform::Monitor>, std::string> monitor_at(
      platform::PhysicalPosition point) override;
  std::expected<std::vector<platform::Monitor>, std::string> monitors() override;
  std::expected<platform::PhysicalPosition, std::string> cursor_position() override;
  // As the X11 backend's: each window's presence, visibility and client origin, the pointer.
  std::optional<platform::GlanceStamp> glance_stamp(const std::vector<std::string_view>& labels,
                                                    bool cursor) override;
  void glance_wake() override { wakes.fetch_add(1); }
  std::atomic<int> wakes{0};  // `glance_wake` calls
  std::expected<void, std::string> set_input_region(
      std::string_view label, std::optional<std::vector<platform::LogicalRect>> region) override;
  std::expected<platform::CaptionBoardPlace, std::string> show_caption_board(
      std::string_view label, platform::CaptionBoard board) override;

 protected:
  const platform::StateRegistry* states() const override { return states_.get(); }

 private:
  FakeWindow* find(std::string_view label);
  std::expected<FakeWindow*, std::string> get(std::string_view label, std::string_view op);
  void record(std::string line);

  std::shared_ptr<platform::StateRegistry> states_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<platform::Monitor> monitors_;
  std::optional<platform::PhysicalPosition> cursor_;
  std::set<std::string, std::less<>> failing_;
  CallLog log_;
};

// A monitor at (x, y) of w x h with the work area (wx, wy, ww, wh) and `scale`.
platform::Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t wx, int32_t wy,
                          uint32_t ww, uint32_t wh, double scale = 1);

}  // namespace tolvera::test
