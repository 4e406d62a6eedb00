#include "support/fake_desktop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/record.hpp"
#include "shell/caption_window.hpp"
#include "shell/dock.hpp"
#include "shell/meeting.hpp"
#include "shell/phase.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"

namespace tolvera::test {

using platform::LogicalSize;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;

platform::Monitor monitor(int32_t x, int32_t y, uint32_t w, uint32_t h, int32_t wx, int32_t wy,
                          uint32_t ww, uint32_t wh, double scale) {
  Monitor m;
  m.name = "fake";
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {wx, wy};
  m.work_size = {ww, wh};
  m.scale_factor = scale;
  return m;
}

FakeDesktop::FakeDesktop(const std::filesystem::path& root)
    : ScriptedServices(root),
      RecordingApp(fake_.shared()),
      states_(std::make_shared<platform::StateRegistry>()) {
  states_->add(std::make_shared<BarMove>());
  states_->add(std::make_shared<CaptionWindow>());
  states_->add(std::make_shared<DockSlot>());
  states_->add(std::make_shared<MeetingState>());
  states_->add(std::make_shared<Phase>());
  states_->add(std::make_shared<Tray>());
  states_->add(std::make_shared<EngSlot>());
}

void FakeDesktop::add_monitor(Monitor m) {
  std::lock_guard lock(mutex_);
  monitors_.push_back(std::move(m));
}
void FakeDesktop::add_window(std::string label, FakeWindow window) {
  std::lock_guard lock(mutex_);
  window.config.label = label;
  windows_[label] = std::move(window);
}
FakeWindow FakeDesktop::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? FakeWindow{} : it->second;
}
bool FakeDesktop::has(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}
void FakeDesktop::edit(std::string_view label, const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  if (FakeWindow* w = find(label)) change(*w);
}
void FakeDesktop::set_cursor(std::optional<PhysicalPosition> cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}
void FakeDesktop::fail(std::string operation, bool failing) {
  std::lock_guard lock(mutex_);
  if (failing)
    failing_.insert(std::move(operation));
  else
    failing_.erase(operation);
}
std::vector<std::string> FakeDesktop::calls() const {
  return log_.calls();
}
void FakeDesktop::clear_calls() {
  log_.clear();
}
void FakeDesktop::record(std::string line) {
  log_.add(std::move(line));
}

FakeWindow* FakeDesktop::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::expected<FakeWindow*, std::string> FakeDesktop::get(std::string_view label,
                                                         std::string_view op) {
  if (failing_.contains(op)) return std::unexpected(fmt::format("{} failed", op));
  FakeWindow* w = find(label);
  if (!w) return std::unexpected(fmt::format("window not found: {}", label));
  return w;
}

std::expected<void, std::string> FakeDesktop::run_on_main_thread(std::function<void()> job) {
  job();
  return {};
}

std::vector<std::string> FakeDesktop::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::expected<void, std::string> FakeDesktop::create_window(platform::WindowConfig config) {
  std::lock_guard lock(mutex_);
  if (failing_.contains("create_window")) return std::unexpected(std::string("no display"));
  if (find(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
  FakeWindow w;
  w.visible = config.visible;
  w.url = config.url;
  w.title = config.title;
  w.resizable = config.resizable;
  if (config.min_width) w.min_size = LogicalSize{*config.min_width, config.min_height.value_or(0)};
  if (!monitors_.empty()) w.scale = monitors_.front().scale_factor;
  w.size = {static_cast<uint32_t>(std::lround(config.width * w.scale)),
            static_cast<uint32_t>(std::lround(config.height * w.scale))};
  record(fmt::format("create {}", config.label));
  w.config = std::move(config);
  windows_[w.config.label] = std::move(w);
  return {};
}

#define FAKE_WINDOW_OP(op)                           \
  std::lock_guard lock(mutex_);                      \
  auto found = get(label, op);                       \
  if (!found) return std::unexpected(found.error()); \
  FakeWindow& w = **found

std::expected<void, std::string> FakeDesktop::destroy_window(std::string_view label) {
  FAKE_WINDOW_OP("destroy_window");
  (void)w;
  record(fmt::format("destroy {}", label));
  windows_.erase(windows_.find(label));
  return {};
}
std::expected<void, std::string> FakeDesktop::show_window(std::string_view label) {
  FAKE_WINDOW_OP("show_window");
  w.visible = true;
  record(fmt::format("show {}", label));
  return {};
}
std::expected<void, std::string> FakeDesktop::hide_window(std::string_view label) {
  FAKE_WINDOW_OP("hide_window");
  w.visible = false;
  record(fmt::format("hide {}", label));
  return {};
}
std::expected<void, std::string> FakeDesktop::focus_window(std::string_view label) {
  FAKE_WINDOW_OP("focus_window");
  w.visible = true;
  w.flags.minimized = false;
  record(fmt::format("focus {}", label));
  return {};
}
std::expected<void, std::string> FakeDesktop::center_window(std::string_view label) {
  FAKE_WINDOW_OP("center_window");
  if (!monitors_.empty()) {
    const Monitor& m = monitors_.front();
    w.position = {
        static_cast<int32_t>(m.work_position.x + (int64_t{m.work_size.width} - w.size.width) / 2),
        static_cast<int32_t>(m.work_position.y +
                             (int64_t{m.work_size.height} - w.size.height) / 2)};
  }
  record(fmt::format("center {}", label));
  return {};
}
std::expected<bool, std::string> FakeDesktop::window_visible(std::string_view label) {
  FAKE_WINDOW_OP("window_visible");
  return w.visible;
}
std::expected<void, std::string> FakeDesktop::set_window_title(std::string_view label,
                                                               std::string_view title) {
  FAKE_WINDOW_OP("set_window_title");
  w.title = std::string(title);
  return {};
}
std::expected<void, std::string> FakeDesktop::set_window_size(std::string_view label,
                                                              LogicalSize size) {
  FAKE_WINDOW_OP("set_window_size");
  w.size = {static_cast<uint32_t>(std::lround(size.width * w.scale)),
            static_cast<uint32_t>(std::lround(size.height * w.scale))};
  record(fmt::format("size {} {}x{}", label, w.size.width, w.size.height));
  return {};
}
std::expected<void, std::string> FakeDesktop::set_window_position(std::string_view label,
                                                                  PhysicalPosition position) {
  FAKE_WINDOW_OP("set_window_position");
  w.position = position;
  record(fmt::format("move {} {},{}", label, position.x, position.y));
  return {};
}
std::expected<PhysicalPosition, std::string> FakeDesktop::window_outer_position(
    std::string_view label) {
  FAKE_WINDOW_OP("window_outer_position");
  return w.position;
}
std::expected<PhysicalSize, std::string> FakeDesktop::window_outer_size(std::string_view label) {
  FAKE_WINDOW_OP("window_outer_size");
  return w.size;
}
std::expected<PhysicalSize, std::string> FakeDesktop::window_inner_size(std::string_view label) {
  FAKE_WINDOW_OP("window_inner_size");
  return PhysicalSize{w.size.width, static_cast<uint32_t>(w.size.height - w.title_bar)};
}
std::expected<double, std::string> FakeDesktop::window_scale_factor(std::string_view label) {
  FAKE_WINDOW_OP("window_scale_factor");
  return w.scale;
}
std::expected<std::optional<Monitor>, std::string> FakeDesktop::current_monitor(
    std::string_view label) {
  FAKE_WINDOW_OP("current_monitor");
  const PhysicalPosition centre{static_cast<int32_t>(w.position.x + w.size.width / 2),
                                static_cast<int32_t>(w.position.y + w.size.height / 2)};
  auto at = monitor_at(centre);
  if (!at || *at) return at;
  return monitors_.empty() ? std::optional<Monitor>() : std::optional<Monitor>(monitors_.front());
}
std::expected<std::optional<Monitor>, std::string> FakeDesktop::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (failing_.contains("primary_monitor")) return std::unexpected(std::string("failed"));
  if (monitors_.empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_.front());
}
std::expected<PhysicalPosition, std::string> FakeDesktop::window_inner_position(
    std::string_view label) {
  FAKE_WINDOW_OP("window_inner_position");
  return PhysicalPosition{w.position.x, w.position.y + w.title_bar};
}
std::expected<platform::WindowFlags, std::string> FakeDesktop::window_flags(
    std::string_view label) {
  FAKE_WINDOW_OP("window_flags");
  return w.flags;
}
std::expected<void, std::string> FakeDesktop::set_window_resizable(std::string_view label,
                                                                   bool resizable) {
  FAKE_WINDOW_OP("set_window_resizable");
  w.resizable = resizable;
  return {};
}
std::expected<void, std::string> FakeDesktop::set_window_min_size(std::string_view label,
                                                                  std::optional<LogicalSize> size) {
  FAKE_WINDOW_OP("set_window_min_size");
  w.min_size = size;
  return {};
}
std::expected<void, std::string> FakeDesktop::maximize_window(std::string_view label) {
  FAKE_WINDOW_OP("maximize_window");
  w.flags.maximized = true;
  record(fmt::format("maximize {}", label));
  return {};
}
std::expected<std::string, std::string> FakeDesktop::window_url(std::string_view label) {
  FAKE_WINDOW_OP("window_url");
  return w.url;
}
std::expected<void, std::string> FakeDesktop::load_window_url(std::string_view label,
                                                              std::string_view url) {
  FAKE_WINDOW_OP("load_window_url");
  w.url = std::string(url);
  record(fmt::format("load {} {}", label, url));
  return {};
}
std::expected<std::optional<Monitor>, std::string> FakeDesktop::monitor_at(PhysicalPosition point) {
  std::lock_guard lock(mutex_);
  if (failing_.contains("monitor_at")) return std::unexpected(std::string("failed"));
  for (const Monitor& m : monitors_)
    if (point.x >= m.position.x && point.y >= m.position.y &&
        point.x < int64_t{m.position.x} + m.size.width &&
        point.y < int64_t{m.position.y} + m.size.height)
      return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}
std::expected<std::vector<Monitor>, std::string> FakeDesktop::monitors() {
  std::lock_guard lock(mutex_);
  if (failing_.contains("monitors")) return std::unexpected(std::string("failed"));
  return monitors_;
}
std::expected<PhysicalPosition, std::string> FakeDesktop::cursor_position() {
  std::lock_guard lock(mutex_);
  if (!cursor_) return std::unexpected(std::string("no pointer"));
  return *cursor_;
}
std::optional<platform::GlanceStamp> FakeDesktop::glance_stamp(
    const std::vector<std::string_view>& labels, bool cursor) {
  std::lock_guard lock(mutex_);
  platform::GlanceStamp out;
  bool any_visible = false;
  for (std::string_view label : labels) {
    const FakeWindow* w = find(label);
    out.push_back(w != nullptr);
    if (!w) continue;
    any_visible = any_visible || w->visible;
    out.insert(out.end(), {w->visible, w->position.x, w->position.y + w->title_bar});
  }
  if (cursor && any_visible && cursor_) out.insert(out.end(), {cursor_->x, cursor_->y});
  return out;
}
std::expected<void, std::string> FakeDesktop::set_input_region(
    std::string_view label, std::optional<std::vector<platform::LogicalRect>> region) {
  FAKE_WINDOW_OP("set_input_region");
  record(fmt::format("input {} {}", label, !region ? "all" : region->empty() ? "none" : "rects"));
  w.input_region = std::move(region);
  return {};
}

std::expected<platform::CaptionBoardPlace, std::string> FakeDesktop::show_caption_board(
    std::string_view label, platform::CaptionBoard board) {
  FAKE_WINDOW_OP("show_caption_board");
  double lines = 0;
  for (const platform::CaptionRow& row : board.rows) lines += double(row.lines.size());
  platform::LogicalSize size{100.0 * double(board.rows.size()), 20 * lines};
  if (board.hold_size) {
    size.width = std::max(size.width, w.board_content.width);
    size.height = std::max(size.height, w.board_content.height);
  }
  w.board_content = size;
  w.boards.push_back(std::move(board));
  platform::CaptionBoardPlace place;
  place.content = size;
  return place;
}

}  // namespace tolvera::test
