#pragma once
// Events and commands between the event loop, the windows' pages and the product: run
// events, window events, a page's command with its answer, and native listeners of the
// events that pages and the product emit.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvera::platform {

// Names the framework accepts: non-empty, only letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

enum class RunEventKind {
  Ready,          // the loop runs; the setup hook has returned
  ExitRequested,  // someone asked the loop to end; may be prevented
  Exit,           // the loop is about to end
};

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> exit_code) : kind_(kind), exit_code_(exit_code) {}
  RunEventKind kind() const { return kind_; }
  // ExitRequested: the code the application asked for; none when the framework itself wants
  // to end (its last window went away).
  std::optional<int> exit_code() const { return exit_code_; }
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> exit_code_;
  bool prevented_ = false;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Moved,    // x, y: new outer position, physical pixels
  Resized,  // width, height: new inner size, physical pixels
  Focused,  // focused: gained (true) or lost (false)
  ScaleFactorChanged,
  ThemeChanged,
  DragDrop,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind(kind) {}
  WindowEventKind kind;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool focused = false;
  // CloseRequested: keep the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

// A native command invoked by a page.
struct CommandInvocation {
  std::string window_label;
  std::string command;
  std::string args_json;  // the arguments object as JSON text ("{}" when a byte body came)
  // The page sent raw bytes instead of a JSON object.
  std::optional<std::vector<uint8_t>> body = std::nullopt;
};

// A command's answer when it is raw bytes rather than JSON.
struct RawBytes {
  std::vector<uint8_t> bytes;
};
// JSON text, or raw bytes.
using CommandReply = std::variant<std::string, RawBytes>;

// Answer to a command: a reply on success, the error text otherwise. Called exactly once,
// from any thread.
using CommandResponder = std::function<void(std::expected<CommandReply, std::string>)>;

using NativeListener = std::function<void(std::string_view payload_json)>;

}  // namespace tolvera::platform
