#pragma once
// The application context: what the application is built from.

#include "platform/app_framework.hpp"

namespace tolvera {

// Identity now; window, permission, updater and deep-link configuration and the embedded
// pages join with the windows. Needs a deep stack once the pages are embedded: the start
// calls it on a thread of its own.
platform::AppContext build_app_context();

}  // namespace tolvera
