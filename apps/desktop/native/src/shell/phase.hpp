#pragma once
// The application phase that the sign-in page reports, and the second-instance handling.

#include <mutex>
#include <string>
#include <vector>

#include "platform/app_framework.hpp"

namespace tolvera {

// Managed state: "loading" until the sign-in page reports "login", "onboarding" or "ready".
struct Phase {
  std::mutex mutex;
  std::string value = "loading";
};

// Callback of single-instance enforcement, on the main thread of the running instance.
void on_second_instance(platform::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace tolvera
