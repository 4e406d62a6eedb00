#pragma once
// The application start: logging, fatal-error handling, framework facilities, the ten
// managed states, the hooks, the application context and the event loop.

#include <string>
#include <vector>

#include "platform/app_framework.hpp"

namespace tolvera {

struct BackendConfig {
  std::string address;   // web address of the hosted backend
  std::string anon_key;  // its anonymous client key
};

// VQ_SUPABASE_URL and VQ_SUPABASE_ANON_KEY, trimmed; unset, invalid or blank ones give the
// values built in at configure time. Reads the environment at every call.
BackendConfig backend_config();

// Facilities, managed states and hooks, registered in the order the start needs.
platform::AppBuilder make_app_builder();

// Runs the application; `args` (program path first) go to the running instance when one
// exists. Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run_app(std::vector<std::string> args);

}  // namespace tolvera
