#pragma once
// The framework's facilities that start with the application: single-instance enforcement
// and deep links, dialogs, the store, the opener, the clipboard, the updater, processes,
// notifications and global shortcuts.

#include <string_view>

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

}  // namespace tolvera::platform
