#pragma once
// The framework's facilities that start with the application: single-instance enforcement
// and deep links, dialogs, the store, the opener, the clipboard, the updater, processes,
// notifications and global shortcuts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform {

enum class Facility {
  SingleInstance,
  DeepLink,
  Dialog,
  Store,
  Opener,
  Clipboard,
  Updater,
  Process,
  Notification,
  GlobalShortcut,
};

std::string_view facility_name(Facility facility);

// The deep-link facility's reading of a second start's arguments (program path first): the
// link when they are exactly one argument of a registered scheme ("tolvera:..."), else none.
std::optional<std::string> deep_link_in_args(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes);
// The arguments after the program path that are links of a registered scheme, in order.
std::vector<std::string> deep_links_at_start(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes);

}  // namespace tolvera::platform
