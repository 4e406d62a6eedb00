#include "global_shortcut_x11.hpp"

#include <X11/keysym.h>
#include <fmt/format.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace tolvera::platform::linux_backend {
namespace {

// The lock modifiers a grab must not depend on; Num Lock's bit is looked up per server.
constexpr uint16_t kCapsLock = XCB_MOD_MASK_LOCK;
// Key modifiers only: the state of a key event also carries pointer buttons.
constexpr uint16_t kKeyModifiers = 0xFF;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<uint32_t> key_keysym(std::string_view name) {
  const std::string key = lower(name);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    return static_cast<uint32_t>(key[0]);  // the Latin-1 keysyms are the characters
  if (key == "space") return XK_space;
  if (key.size() >= 2 && key[0] == 'f') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
      if (n > 24) return std::nullopt;
    }
    if (n >= 1) return XK_F1 + static_cast<uint32_t>(n - 1);
  }
  return std::nullopt;
}

std::optional<uint16_t> modifier_mask(std::string_view name) {
  const std::string mod = lower(name);
  if (mod == "ctrl" || mod == "control") return XCB_MOD_MASK_CONTROL;
  if (mod == "alt") return XCB_MOD_MASK_1;
  if (mod == "shift") return XCB_MOD_MASK_SHIFT;
  if (mod == "super" || mod == "meta") return XCB_MOD_MASK_4;
  return std::nullopt;
}

struct Grab {
  std::string shortcut;
  xcb_keycode_t keycode = 0;
  uint16_t modifiers = 0;
  bool down = false;  // its release counts whatever modifiers are let go first
};

}  // namespace

std::expected<ShortcutKeys, std::string> parse_shortcut(std::string_view text) {
  ShortcutKeys keys;
  std::string_view rest = text;
  while (true) {
    const size_t plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    if (part.empty()) return std::unexpected(fmt::format("malformed shortcut \"{}\"", text));
    if (plus == std::string_view::npos) {
      auto keysym = key_keysym(part);
      if (!keysym) return std::unexpected(fmt::format("unknown key \"{}\"", part));
      keys.keysym = *keysym;
      return keys;
    }
    auto mask = modifier_mask(part);
    if (!mask) return std::unexpected(fmt::format("unknown modifier \"{}\"", part));
    keys.modifiers |= *mask;
    rest.remove_prefix(plus + 1);
  }
}

struct X11ShortcutGrabber::Impl {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  uint16_t num_lock = 0;
  std::mutex mutex;
  std::vector<Grab> grabs;  // guarded by mutex

  ~Impl() {
    if (connection) xcb_disconnect(connection);
  }

  // The first keycode whose map holds `keysym` in any column.
  std::optional<xcb_keycode_t> keycode_of(uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, first, count), nullptr);
    if (!reply) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(reply);
    std::optional<xcb_keycode_t> found;
    for (int i = 0; i < total && !found; ++i)
      if (syms[i] == keysym) found = static_cast<xcb_keycode_t>(first + i / per);
    std::free(reply);
    return found;
  }

  // The modifier bit the server gives Num Lock (Mod2 on common layouts; 0 when it has none).
  uint16_t find_num_lock() {
    auto keycode = keycode_of(XK_Num_Lock);
    if (!keycode) return 0;
    auto* reply =
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
    if (!reply) return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    const int per = reply->keycodes_per_modifier;
    uint16_t mask = 0;
    for (int i = 0; i < 8 * per && mask == 0; ++i)
      if (codes[i] == *keycode) mask = static_cast<uint16_t>(1u << (i / per));
    std::free(reply);
    return mask;
  }

  std::vector<uint16_t> lock_variants(uint16_t modifiers) const {
    std::vector<uint16_t> out{modifiers, static_cast<uint16_t>(modifiers | kCapsLock)};
    if (num_lock != 0) {
      out.push_back(modifiers | num_lock);
      out.push_back(modifiers | num_lock | kCapsLock);
    }
    return out;
  }

  // Every variant is sent before the first answer is read: one round trip, not four.
  std::expected<void, ShortcutError> grab_variants(xcb_keycode_t keycode, uint16_t modifiers,
                                                   std::string_view shortcut) {
    const std::vector<uint16_t> variants = lock_variants(modifiers);
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t mods : variants)
      cookies.push_back(xcb_grab_key_checked(connection, 1, root, mods, keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    bool taken = false;
    std::optional<uint8_t> other;
    for (xcb_void_cookie_t cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
        if (error->error_code == XCB_ACCESS) {
          taken = true;
        } else {
          other = error->error_code;
        }
        std::free(error);
      }
    }
    if (!taken && !other) return {};
    // All or nothing: a half-made grab would work only with some lock lit.
    for (uint16_t mods : variants) xcb_ungrab_key(connection, keycode, root, mods);
    xcb_flush(connection);
    if (taken)
      return std::unexpected(ShortcutError{ShortcutError::Kind::Taken,
                                           fmt::format("another program holds {}", shortcut)});
    return std::unexpected(
        ShortcutError{ShortcutError::Kind::Failed, fmt::format("X error {} on the grab", *other)});
  }
};

X11ShortcutGrabber::X11ShortcutGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ShortcutGrabber::~X11ShortcutGrabber() = default;

std::expected<std::unique_ptr<X11ShortcutGrabber>, ShortcutError> X11ShortcutGrabber::connect(
    std::optional<std::string> display) {
  const char* name = display ? display->c_str() : std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0')
    return std::unexpected(
        ShortcutError{ShortcutError::Kind::NoDisplay, "no X display (DISPLAY is not set)"});
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  impl->connection = xcb_connect(name, &screen_number);
  if (xcb_connection_has_error(impl->connection))
    return std::unexpected(ShortcutError{ShortcutError::Kind::NoDisplay,
                                         fmt::format("cannot connect to X display {}", name)});
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(impl->connection));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0)
    return std::unexpected(
        ShortcutError{ShortcutError::Kind::NoDisplay, "the X screen is missing"});
  impl->root = screens.data->root;
  impl->num_lock = impl->find_num_lock();
  return std::unique_ptr<X11ShortcutGrabber>(new X11ShortcutGrabber(std::move(impl)));
}

std::expected<void, ShortcutError> X11ShortcutGrabber::grab(std::string_view shortcut) {
  auto keys = parse_shortcut(shortcut);
  if (!keys) return std::unexpected(ShortcutError{ShortcutError::Kind::BadShortcut, keys.error()});
  std::lock_guard lock(impl_->mutex);
  for (const Grab& g : impl_->grabs)
    if (g.shortcut == shortcut) return {};
  auto keycode = impl_->keycode_of(keys->keysym);
  if (!keycode)
    return std::unexpected(
        ShortcutError{ShortcutError::Kind::BadShortcut,
                      fmt::format("no key of this keyboard types {}", shortcut)});
  if (auto grabbed = impl_->grab_variants(*keycode, keys->modifiers, shortcut); !grabbed)
    return grabbed;
  impl_->grabs.push_back({std::string(shortcut), *keycode, keys->modifiers});
  return {};
}

int X11ShortcutGrabber::fd() const {
  return xcb_get_file_descriptor(impl_->connection);
}

bool X11ShortcutGrabber::broken() const {
  return xcb_connection_has_error(impl_->connection) != 0;
}

std::vector<ShortcutPress> X11ShortcutGrabber::take_presses() {
  std::vector<ShortcutPress> out;
  std::lock_guard lock(impl_->mutex);
  const uint16_t ignored = kCapsLock | impl_->num_lock;
  while (xcb_generic_event_t* event = xcb_poll_for_event(impl_->connection)) {
    const uint8_t type = event->response_type & 0x7F;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      // Press and release events share one layout.
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      const uint16_t mods = key->state & kKeyModifiers & static_cast<uint16_t>(~ignored);
      for (Grab& g : impl_->grabs) {
        if (g.keycode != key->detail) continue;
        if (type == XCB_KEY_PRESS && g.modifiers == mods) {
          g.down = true;
          out.push_back({g.shortcut, true});
        } else if (type == XCB_KEY_RELEASE && g.down) {
          g.down = false;
          out.push_back({g.shortcut, false});
        }
      }
    }
    std::free(event);
  }
  return out;
}

}  // namespace tolvera::platform::linux_backend
