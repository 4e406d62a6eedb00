#pragma once
// The application start: logging, fatal-error handling, framework facilities, the ten
// managed states, the hooks, the application context and the event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_framework.hpp"
#include "platform/services.hpp"

namespace tolvera {

struct BackendConfig {
  std::string address;   // web address of the hosted backend
  std::string anon_key;  // its anonymous client key
};

// VQ_SUPABASE_URL and VQ_SUPABASE_ANON_KEY, trimmed; unset, invalid or blank ones give the
// values built in at configure time. Reads `env` at every call.
BackendConfig backend_config(const platform::Environment& env);

// Facilities, managed states and hooks, registered in the order the start needs; the
// application's handle hands out `services`.
platform::AppBuilder make_app_builder(std::shared_ptr<platform::Services> services);

// Builds the context with `build` on a thread of its own with a deep stack and waits for it.
// A failure there is recorded as a fatal error of that thread and ends the process with code
// 101 after one line on standard error.
platform::AppContext build_context_on_own_thread(
    const std::function<platform::AppContext()>& build);

// Runs the application; `args` (program path first) go to the running instance when one
// exists. Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run_app(std::vector<std::string> args);

}  // namespace tolvera
