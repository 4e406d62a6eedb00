#pragma once
// Desktop-wide shortcuts on X11: a passive key grab on the root window of a connection of our
// own. The server hands the grabbed key to us whichever window has the focus, and refuses the
// grab (BadAccess) when another client holds the same key and modifiers, which is how "taken"
// is known. The grab is made for every combination of Caps Lock and Num Lock, since the
// server matches modifiers exactly and a lit lock would otherwise hide the shortcut.
//
// Thread contract: every member may be called from any thread (XCB serialises the
// connection; the list of grabs has its own lock). The owner reads presses from fd() on its
// loop with take_presses().

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform::linux_backend {

// A shortcut as written by the application ("Ctrl+Alt+L"): X modifier mask and keysym.
struct ShortcutKeys {
  uint16_t modifiers = 0;
  uint32_t keysym = 0;
};

// Modifier names Ctrl/Control, Alt, Shift, Super/Meta (any case), then one key: a letter,
// a digit, F1..F24 or Space. Why not, otherwise.
std::expected<ShortcutKeys, std::string> parse_shortcut(std::string_view text);

struct ShortcutPress {
  std::string shortcut;  // as registered
  bool pressed = false;  // false: released
};

struct ShortcutError {
  enum class Kind { NoDisplay, BadShortcut, Taken, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

class X11ShortcutGrabber {
 public:
  // Connects to `display` (DISPLAY's when none).
  static std::expected<std::unique_ptr<X11ShortcutGrabber>, ShortcutError> connect(
      std::optional<std::string> display = std::nullopt);
  ~X11ShortcutGrabber();
  X11ShortcutGrabber(const X11ShortcutGrabber&) = delete;
  X11ShortcutGrabber& operator=(const X11ShortcutGrabber&) = delete;

  // Grabs `shortcut` in every lock variant, or none of them. Registering one twice is fine.
  std::expected<void, ShortcutError> grab(std::string_view shortcut);
  // The connection's descriptor: readable when events may be waiting.
  int fd() const;
  // Every grabbed key press and release received so far, in order; other events are dropped.
  std::vector<ShortcutPress> take_presses();
  // The server closed the connection (the display went away).
  bool broken() const;

 private:
  struct Impl;
  explicit X11ShortcutGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvera::platform::linux_backend
