#pragma once
// The notification-area icon with its menu, and the desktop facilities that only the tray uses:
// the panel's light or dark theme and a two-button confirmation. Every call is
// made on the main thread, and every callback arrives there.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform {

// Straight-alpha RGBA, rows top to bottom.
struct TrayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  // The same picture at other sizes: a panel takes the one nearest the size it draws.
  std::vector<TrayImage> sizes;
};

// An entry of the menu; an empty id is a separator.
struct TrayMenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  std::string accelerator;  // shown beside the label, e.g. "Ctrl+Alt+L"
  bool visible = true;      // a hidden entry keeps its label and state but is never shown
};

enum class TrayButton { Left, Right, Middle };
enum class TrayClickKind { Click, DoubleClick, Enter, Move, Leave };
enum class TrayButtonState { Pressed, Released };

struct TrayClick {
  TrayClickKind kind = TrayClickKind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Released;
};

struct TrayConfig {
  std::string id;
  std::string title;
  std::string tooltip;
  TrayImage icon;
  std::vector<TrayMenuEntry> menu;
  std::function<void(std::string_view id)> on_menu;
  std::function<void(const TrayClick&)> on_click;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_tooltip(std::string_view text) = 0;
  virtual std::expected<void, std::string> set_icon(const TrayImage& image) = 0;
  virtual std::expected<void, std::string> set_item_label(std::string_view id,
                                                          std::string_view label) = 0;
  virtual std::expected<void, std::string> set_item_enabled(std::string_view id, bool enabled) = 0;
  virtual std::expected<void, std::string> set_item_accelerator(std::string_view id,
                                                                std::string_view accelerator) = 0;
};

struct ConfirmDialog {
  std::string title;
  std::string message;
  std::string ok;
  std::string cancel;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayConfig config) = 0;
  // True when the desktop shows light panels; every failure counts as dark.
  virtual bool light_theme() = 0;
  // A warning dialog without a parent; `answer` gets true for the confirming button only.
  virtual void confirm(ConfirmDialog dialog, std::function<void(bool)> answer) = 0;
};

}  // namespace tolvera::platform
