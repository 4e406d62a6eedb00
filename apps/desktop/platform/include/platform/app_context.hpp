#pragma once
// What an application is built from: identity, the windows created at start, the one
// capability that gates the framework's own commands per window, the opener's scope, the
// updater and deep-link configuration, and the page files served to the windows. Pure data
// plus the pure rules over it, so the rules are testable without a display.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/caption_board.hpp"

namespace tolvera::platform {

// The app origin's scheme; pages live at "<scheme>://localhost/<file>".
inline constexpr std::string_view kAppScheme = "tolvera-app";
inline constexpr std::string_view kAppOrigin = "tolvera-app://localhost";

struct Rgba {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

// What a remote window's navigation hook decides about a target address.
enum class NavigationVerdict { Allow, Refuse, OpenExternally };

// A window. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  // A page of the app origin ("index.html") or an absolute http(s) address (a remote page,
  // which never gets the bridge).
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = true;
  // A hidden window's page loads when the window is first shown, unless the page itself is
  // what decides whether the window shows.
  bool load_hidden = false;
  bool center = false;
  bool focus = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool shadow = true;
  // A transparent window whose page covers all of it with opaque pixels: it draws as a window
  // that is not transparent does.
  bool opaque_page = false;
  std::optional<Rgba> background;
  // How the page looks while it loads, drawn natively so that the window can show before the
  // web engine has started (a second or more on a loaded machine): its background, and its
  // spinner's colour, centre and size (logical pixels from the window's top left), drawn
  // still.
  struct LoadingLook {
    Rgba background;
    Rgba mark;
    double mark_x = 0;
    double mark_y = 0;
    double mark_size = 24;
  };
  std::optional<LoadingLook> loading_look;
  // Remote windows only, called on the main thread. Without a navigation hook a remote page
  // moves freely between web addresses; a refused media request falls to the web view's own
  // default; the title hook sees every change of the document title.
  std::function<NavigationVerdict(std::string_view target)> on_navigate = {};
  std::function<bool(std::string_view current_url)> on_media_permission = {};
  std::function<void(std::string_view title)> on_title = {};
  // A window with no page: the program draws a caption board in it (show_caption_board).
  // `on_board_place` hears where the board's panel stands whenever that changes (a new board
  // or a new window size); `on_board_close` that its close button was pressed. Main thread.
  bool caption_board = false;
  // A page window with a caption board drawn over its page ("pill"), which takes no input.
  bool caption_overlay = false;
  std::function<void(const CaptionBoardPlace& place)> on_board_place = {};
  std::function<void()> on_board_close = {};
};

// Framework command identifiers ("plugin:window|show") that pages in `windows` may invoke.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> commands;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file; empty: updates are refused
  std::string install_mode;
};

// One page file: its absolute path ("/index.html") and its brotli-compressed bytes.
struct EmbeddedFile {
  std::string_view path;
  std::span<const uint8_t> brotli;
};

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<std::string> deep_link_schemes;
  std::string package_name = {};
  std::string description = {};
  std::vector<WindowConfig> windows = {};
  std::vector<Capability> capabilities = {};
  // Address patterns the page-side opener accepts: "scheme:*" entries.
  std::vector<std::string> opener_scope = {};
  UpdaterConfig updater = {};
  std::span<const EmbeddedFile> assets = {};
};

// Whether a page in window `label` may invoke the framework command `command`.
bool command_allowed(const AppContext& context, std::string_view label, std::string_view command);

// Whether window `label` is named by a capability: only those windows get the bridge.
bool window_has_bridge(const AppContext& context, std::string_view label);

// Whether the opener's scope admits `url`.
bool opener_allows(const AppContext& context, std::string_view url);

// Whether `uri` is a document of the app origin.
bool is_app_origin(std::string_view uri);

// The address a window loads: app pages resolve under the app origin, absolute http(s)
// addresses stay as they are.
std::string window_address(const WindowConfig& window);

struct ServedFile {
  std::string bytes;
  std::string_view mime_type;
};

enum class ServeError { NotFound, Corrupt };

// Looks `path` (the request's path, "/" meaning "/index.html") up in the table and decodes
// it. Anything not in the table is not found; nothing on disk is consulted.
std::expected<ServedFile, ServeError> serve_embedded(const AppContext& context,
                                                     std::string_view path);

std::string_view mime_type_for(std::string_view path);

}  // namespace tolvera::platform
