#pragma once
// A private X server for backend tests, a focused window that records the keys it gets, and
// xdotool to type on that server. None of it touches the user's own display.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::test {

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

// The xdotool program, or empty when it is not installed.
std::string xdotool_path();
// Runs xdotool with `args` against `display`; true when it succeeded.
bool xdotool(const std::string& display, const std::vector<std::string>& args);

}  // namespace tolvera::test
