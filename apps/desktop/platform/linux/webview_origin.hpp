#pragma once
// The app origin in the windows: its scheme, served from the embedded pages, and what a
// window's view may navigate to, open and be granted. App windows never leave the origin;
// remote windows never enter it. Main thread only.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/app_context.hpp"

namespace tolvera::platform::linux_backend {

bool is_http_url(std::string_view uri);

// Hands `uri` to the desktop's default handler (a web link to the system browser).
void open_externally(const std::string& uri);

// Serves the app origin in `web_context` from `context`'s embedded pages, as a secure,
// CORS-enabled scheme. `context` outlives the web context.
void serve_app_origin(WebKitWebContext* web_context, const AppContext& context);

// Puts `view` under the navigation, new-window and permission policies of the window
// `config` describes. `config` outlives the view.
void guard_navigation(WebKitWebView* view, const WindowConfig* config);

}  // namespace tolvera::platform::linux_backend
