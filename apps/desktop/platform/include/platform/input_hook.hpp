#pragma once
// Global observation of the user's keyboard and mouse buttons, whichever application has the
// focus. Observation only: every event still reaches the application it was meant for.
//
// Thread contract: run() is called on one dedicated thread and delivers every event on that
// thread; stop() may be called from any thread at any time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace tolvera::platform {

// Which physical key an event is about. Left and right variants stay apart here; whoever
// names keys may merge them.
enum class Key : uint8_t {
  Unknown,
  Alt,
  AltGr,
  ControlLeft,
  ControlRight,
  ShiftLeft,
  ShiftRight,
  MetaLeft,
  MetaRight,
  Return,
  KpReturn,
  Escape,
  Space,
  Tab,
  Backspace,
  CapsLock,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  UpArrow,
  DownArrow,
  LeftArrow,
  RightArrow,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  PrintScreen,
  ScrollLock,
  Pause,
  NumLock,
  BackQuote,
  Num0,  // top-row digits, Num0..Num9 in order
  Num1,
  Num2,
  Num3,
  Num4,
  Num5,
  Num6,
  Num7,
  Num8,
  Num9,
  Minus,
  Equal,
  KeyA,  // KeyA..KeyZ in order
  KeyB,
  KeyC,
  KeyD,
  KeyE,
  KeyF,
  KeyG,
  KeyH,
  KeyI,
  KeyJ,
  KeyK,
  KeyL,
  KeyM,
  KeyN,
  KeyO,
  KeyP,
  KeyQ,
  KeyR,
  KeyS,
  KeyT,
  KeyU,
  KeyV,
  KeyW,
  KeyX,
  KeyY,
  KeyZ,
  LeftBracket,
  RightBracket,
  SemiColon,
  Quote,
  BackSlash,
  IntlBackslash,
  Comma,
  Dot,
  Slash,
  KpMinus,
  KpPlus,
  KpMultiply,
  KpDivide,
  Kp0,  // Kp0..Kp9 in order
  Kp1,
  Kp2,
  Kp3,
  Kp4,
  Kp5,
  Kp6,
  Kp7,
  Kp8,
  Kp9,
  KpDelete,
  Function,
};

struct InputEvent {
  enum class Kind : uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp };
  Kind kind = Kind::KeyDown;
  Key key = Key::Unknown;  // keys only
  uint32_t code = 0;       // the system's key code, or the mouse button number
};

inline bool is_key(const InputEvent& event) {
  return event.kind == InputEvent::Kind::KeyDown || event.kind == InputEvent::Kind::KeyUp;
}

enum class InputHookErrorKind : uint8_t {
  NoDisplay,    // no display named, or it cannot be reached
  Unsupported,  // the session cannot observe other applications (the display server hides them)
  Refused,      // the display refused the observer
  Lost,         // the connection ended while observing
};
// The text names the failed hook: "keyboard hook: <reason>" / "mouse hook: <reason>".
using InputHookError = Error<InputHookErrorKind, InputHookErrorKind::Refused>;

// Receives the events of one run(), on the thread that called run().
class InputListener {
 public:
  virtual ~InputListener() = default;
  // Both observers are in place; events flow from now on.
  virtual void installed() {}
  // Must return quickly and must not throw: the user's input may wait for it.
  virtual void on_input(const InputEvent& event) = 0;
};

class InputHook {
 public:
  virtual ~InputHook() = default;
  // Installs the keyboard observer, then the mouse observer, and delivers events to
  // `listener` in the order the system saw them until stop(). Returns success after stop(),
  // or the failed hook: at once when installing fails, later when the observation breaks.
  virtual std::expected<void, InputHookError> run(InputListener& listener) = 0;
  // Makes a running run() return soon, and any later one at once.
  virtual void stop() = 0;
};

}  // namespace tolvera::platform
