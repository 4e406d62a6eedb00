// The program's desktop entries the freedesktop way. The launcher entry names the link
// scheme's MIME type and is chosen as its default application in mimeapps.list: the desktop
// launches it with the link as one argument, which single-instance enforcement hands to the
// running program. Its icon lives in the user's hicolor theme. The login entry lives in the
// autostart folder while the user wants the program started at sign-in.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <sstream>

#include "platform/linux/backends.hpp"
#include "private_file.hpp"

namespace tolvera::platform {
namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr std::string_view kDefaultsGroup = "[Default Applications]";

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value == '/')
    return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

// The Exec key's quoting: the program as one quoted argument, then the string-value escape
// of the desktop-entry format (a backslash written twice). A path without reserved
// characters stays bare, since simple launchers split the line on blanks without unquoting.
std::string exec_argument(const std::string& path) {
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`%") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool single_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// The class GTK gives the program's windows: its name, first letter capitalised. A dock ties
// the windows to the launcher by it.
std::string window_class(const std::filesystem::path& executable) {
  std::string name = executable.filename().string();
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string desktop_entry(std::string_view identifier, std::string_view product_name,
                          const std::filesystem::path& executable, std::string_view mime_type) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += product_name;
  out += "\nExec=" + exec_argument(executable.string()) + " %u\nIcon=";
  out += identifier;
  out += "\nTerminal=false\nCategories=AudioVideo;Audio;\nMimeType=";
  out += mime_type;
  out += ";\nStartupWMClass=" + window_class(executable) + "\n";
  return out;
}

std::string login_entry(std::string_view identifier, std::string_view product_name,
                        const std::filesystem::path& executable) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += product_name;
  out += "\nExec=" + exec_argument(executable.string()) + " " + std::string(kAtLoginSwitch);
  out += "\nIcon=";
  out += identifier;
  out += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\nStartupWMClass=";
  out += window_class(executable) + "\n";
  return out;
}

bool usable_identity(std::string_view identifier, std::string_view product_name,
                     const std::filesystem::path& executable) {
  return !identifier.empty() && identifier.find('/') == std::string_view::npos &&
         single_line(identifier) && single_line(product_name) && single_line(executable.string());
}

std::expected<std::string, std::string> png_bytes(const AppIcon& icon) {
  if (icon.size == 0 || icon.size > 1024 || icon.rgba.size() != size_t(icon.size) * icon.size * 4)
    return std::unexpected(std::string("an icon image of the wrong size"));
  GdkPixbuf* image =
      gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.size),
                               int(icon.size), int(icon.size * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(image, &buffer, &length, "png", &error, nullptr);
  g_object_unref(image);
  if (!saved) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("the icon could not be written as PNG: " + why);
  }
  std::string bytes(buffer, length);
  g_free(buffer);
  return bytes;
}

// mimeapps.list with `mime_type` defaulting to `entry` in its defaults group; other lines
// as they were.
std::string with_default(const std::string& current, std::string_view mime_type,
                         std::string_view entry) {
  std::string line = std::string(mime_type) + "=" + std::string(entry);
  std::istringstream in(current);
  std::string out;
  std::string text;
  bool in_defaults = false;
  bool placed = false;
  while (std::getline(in, text)) {
    if (!text.empty() && text.front() == '[') {
      if (in_defaults && !placed) {
        out += line + "\n";
        placed = true;
      }
      in_defaults = text == kDefaultsGroup;
    } else if (in_defaults && text.starts_with(std::string(mime_type) + "=")) {
      if (!placed) out += line + "\n";
      placed = true;
      continue;
    }
    out += text + "\n";
  }
  if (in_defaults && !placed) {
    out += line + "\n";
    placed = true;
  }
  if (!placed) {
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += std::string(kDefaultsGroup) + "\n" + line + "\n";
  }
  return out;
}

std::expected<void, std::string> write_if_changed(const std::filesystem::path& file,
                                                  const std::string& content) {
  auto current = detail::read_file(file, kMaxConfigBytes);
  if (current && *current == content) return {};
  auto written = detail::write_private_file(file, content, detail::WriteMode::Replace);
  if (!written) return std::unexpected(file.string() + ": " + written.error());
  return {};
}

}  // namespace

std::optional<SchemeHandlerPlace> default_scheme_handler_place() {
  auto data = xdg_folder("XDG_DATA_HOME", ".local/share");
  auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return SchemeHandlerPlace{*data, *config};
}

std::expected<void, std::string> register_scheme_handler(const SchemeHandlerPlace& place,
                                                         std::string_view identifier,
                                                         std::string_view product_name,
                                                         const std::filesystem::path& executable,
                                                         std::string_view scheme) {
  if (scheme.empty() || scheme.find_first_of(";=/:[] \t\r\n") != std::string_view::npos)
    return std::unexpected("not a link scheme: " + std::string(scheme));
  if (!usable_identity(identifier, product_name, executable))
    return std::unexpected(std::string("unusable application identity for a desktop entry"));
  std::string mime_type = "x-scheme-handler/" + std::string(scheme);
  std::string entry = std::string(identifier) + ".desktop";
  auto wrote_entry =
      write_if_changed(place.data_home / "applications" / entry,
                       desktop_entry(identifier, product_name, executable, mime_type));
  if (!wrote_entry) return wrote_entry;
  std::filesystem::path list = place.config_home / "mimeapps.list";
  std::string current;
  if (auto read = detail::read_file(list, kMaxConfigBytes)) {
    current = std::move(*read);
  } else if (read.error().kind != detail::ReadFailure::Missing) {
    return std::unexpected(list.string() + ": " + read.error().text);
  }
  return write_if_changed(list, with_default(current, mime_type, entry));
}

std::expected<void, std::string> install_app_icons(const SchemeHandlerPlace& place,
                                                   std::string_view identifier,
                                                   const std::vector<AppIcon>& icons) {
  if (!usable_identity(identifier, "", ""))
    return std::unexpected(std::string("unusable application identity for an icon"));
  for (const AppIcon& icon : icons) {
    auto bytes = png_bytes(icon);
    if (!bytes) return std::unexpected(bytes.error());
    const std::string size = std::to_string(icon.size);
    auto wrote = write_if_changed(place.data_home / "icons" / "hicolor" / (size + "x" + size) /
                                      "apps" / (std::string(identifier) + ".png"),
                                  *bytes);
    if (!wrote) return wrote;
  }
  return {};
}

std::expected<void, std::string> set_login_entry(const SchemeHandlerPlace& place,
                                                 std::string_view identifier,
                                                 std::string_view product_name,
                                                 const std::filesystem::path& executable,
                                                 bool enabled) {
  if (!usable_identity(identifier, product_name, executable))
    return std::unexpected(std::string("unusable application identity for a desktop entry"));
  const std::filesystem::path file =
      place.config_home / "autostart" / (std::string(identifier) + ".desktop");
  if (enabled) return write_if_changed(file, login_entry(identifier, product_name, executable));
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  return {};
}

}  // namespace tolvera::platform
