// Link-scheme handlers the freedesktop way: a desktop entry naming the scheme's MIME type,
// chosen as its default application in mimeapps.list. The desktop launches the entry with
// the link as one argument, which single-instance enforcement hands to the running program.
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

std::string desktop_entry(std::string_view product_name, const std::filesystem::path& executable,
                          std::string_view mime_type) {
  std::string out = "[Desktop Entry]\nType=Application\nName=";
  out += product_name;
  out += "\nExec=" + exec_argument(executable.string()) + " %u\n";
  out += "Terminal=false\nNoDisplay=true\nMimeType=";
  out += mime_type;
  out += ";\n";
  return out;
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
  if (identifier.empty() || identifier.find('/') != std::string_view::npos ||
      !single_line(identifier) || !single_line(product_name) || !single_line(executable.string()))
    return std::unexpected(std::string("unusable application identity for a desktop entry"));
  std::string mime_type = "x-scheme-handler/" + std::string(scheme);
  std::string entry = std::string(identifier) + ".desktop";
  auto wrote_entry = write_if_changed(place.data_home / "applications" / entry,
                                      desktop_entry(product_name, executable, mime_type));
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

}  // namespace tolvera::platform
