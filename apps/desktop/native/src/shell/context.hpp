#pragma once
// The application context: what the application is built from.

#include <span>

#include "platform/app_context.hpp"

namespace tolvera {

// Identity, the five windows created at start, the capability of the pages, deep-link and
// updater configuration, and the embedded page files. Needs a deep stack once the pages are
// embedded: the start calls it on a thread of its own.
platform::AppContext build_app_context();

// The updater's endpoints, public key and install mode (settings of the build).
platform::UpdaterConfig updater_config();

// The page files built into the program (generated at build time).
std::span<const platform::EmbeddedFile> embedded_page_files();

}  // namespace tolvera
