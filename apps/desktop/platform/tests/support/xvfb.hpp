#pragma once
// A private X server for backend tests, a focused window that records the keys it gets,
// xdotool to type on that server, and a client that puts windows with a known four-colour
// pattern on it. None of it touches the user's own display.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.hpp"

namespace tolvera::test {

// The private server's one screen, 24 bits deep.
inline constexpr uint32_t kXvfbWidth = 1280;
inline constexpr uint32_t kXvfbHeight = 800;

class Xvfb {
 public:
  // Starts Xvfb on a free display number; see ok() and error().
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N" once started.
  const std::string& display() const { return display_; }
  // Why the server did not start.
  const std::string& error() const { return error_; }
  // Ends the server now, as a display that goes away.
  void kill();

 private:
  int pid_ = -1;
  std::string display_;
  std::string error_;
};

// A mapped window holding the keyboard focus of `display`, recording key presses.
class KeyWindow {
 public:
  explicit KeyWindow(const std::string& display);
  ~KeyWindow();
  KeyWindow(const KeyWindow&) = delete;
  KeyWindow& operator=(const KeyWindow&) = delete;

  bool ok() const;
  // Waits for a key press whose first keysym has the X name `keysym` ("space", "Control_L").
  bool wait_key_press(std::string_view keysym, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A mapped override-redirect window of `display` that unmaps itself the moment a key press
// reaches it, as a page that hides its window on Escape does, only sooner than the key's release
// can follow.
class HidingWindow {
 public:
  explicit HidingWindow(const std::string& display);
  ~HidingWindow();
  HidingWindow(const HidingWindow&) = delete;
  HidingWindow& operator=(const HidingWindow&) = delete;

  bool ok() const;
  uint32_t id() const;
  bool hidden() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pattern's quadrants, as 0xRRGGBB: top left, top right, bottom left, bottom right.
inline constexpr uint32_t kQuadrants[4] = {0xC03010, 0x10A040, 0x2040E0, 0xE0E020};

// An XCB client of `display` that owns pattern windows until it disconnects.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool connected() const;
  // A top-level window painted with the pattern; mapped unless told otherwise.
  uint32_t add_window(int16_t x, int16_t y, uint16_t width, uint16_t height,
                      const std::string& title, uint32_t pid, bool map = true,
                      bool hidden_state = false);
  // A plain window of one colour (0xRRGGBB).
  uint32_t add_cover(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t colour);
  void set_client_list(const std::vector<uint32_t>& windows);
  // Waits until the server has handled everything sent so far.
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The xdotool program, or empty when it is not installed.
std::string xdotool_path();
// Runs xdotool with `args` against `display`; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& args);
// The first shown window whose name matches `pattern` (xdotool's search), if any.
std::optional<uint64_t> find_shown_window(const std::string& display, const std::string& pattern);
// Where the server has `window` now (xwininfo's absolute corner and size), if it can tell.
std::optional<platform::ScreenRect> window_geometry(const std::string& display, uint64_t window);
// The keycodes `display` holds down now. A key pressed and never released stays down for every
// later client of the server, which then gets its repeats.
std::vector<uint8_t> held_keys(const std::string& display);
// Whether a press at (x, y) of `window` (its own coordinates) reaches it rather than passing
// through: the point lies in its input shape.
bool takes_input_at(const std::string& display, uint32_t window, int x, int y);

}  // namespace tolvera::test
