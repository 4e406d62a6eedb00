#pragma once
// The application phase that the sign-in page reports, and the second-instance handling.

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

// Callback of single-instance enforcement, on the main thread of the running instance.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace tolvera
