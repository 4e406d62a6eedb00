#pragma once
// The application phase that the sign-in page reports, the windows it brings forward, and
// the second-instance handling.
//
// Thread contract: everything here runs on the main thread (second-instance callback,
// deep-link listener, tray events, synchronous native commands). `Phase` is locked only for
// a copy or a comparison; `signed_in_flag` is read without a lock.

#include <atomic>
#include <string>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {

// Managed state: "loading" until the sign-in page reports "login", "onboarding" or "ready".
struct Phase {
  Mutex mutex;
  std::string value TOLVERA_GUARDED_BY(mutex) = "loading";
};

// The last phase reported was "ready": the island may be shown.
extern std::atomic<bool> signed_in_flag;

// The island when the phase is exactly "ready", the login window otherwise.
void focus_app(platform::App& app);
// The island when signed in; otherwise hides it and brings the login window forward.
void show_main_window(platform::App& app);
// Centres, shows, unminimizes and focuses "login" when it exists.
void show_login_window(platform::App& app);

// Body of set_app_phase: stores the phase and shows the windows it asks for.
void set_app_phase(platform::App& app, std::string phase);

// Callback of single-instance enforcement, on the main thread of the running instance.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace tolvera
