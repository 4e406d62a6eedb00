#pragma once
// The native commands the pages invoke, and the run-time override they set.

#include <mutex>
#include <string>

#include "platform/app_framework.hpp"

namespace tolvera {

// Values the pages set for the current run; never saved.
struct RuntimeOverride {
  std::string server_url;
  std::string token;
  std::string voice_id;
  std::string user_email;
  bool signed_in = false;
};

// Managed state holding the run-time override.
struct Runtime {
  std::mutex mutex;
  RuntimeOverride value;
};

// The handler of every native command.
void invoke_dispatcher(platform::App& app, platform::CommandInvocation invocation,
                       platform::CommandResponder respond);

}  // namespace tolvera
