#pragma once
// What the window code asks of the translation engine: whether it runs (and how), stop, and
// a plain start. The application's engine by default; tests put their own in its place.
//
// Thread contract: any thread but the main thread for start(), which blocks.

#include <expected>
#include <memory>
#include <string>

#include "platform/app_framework.hpp"

namespace tolvera {

class ShellEngine {
 public:
  virtual ~ShellEngine() = default;
  virtual bool running() = 0;
  // The running translation is a room run.
  virtual bool room_run() = 0;
  // The run (or the last run) was started by the first-sentence test.
  virtual bool first_test() = 0;
  virtual void stop_now() = 0;
  // A plain start without a room; the error is the text for the user.
  virtual std::expected<void, std::string> start() = 0;
};

// The engine the window code uses for `app`.
std::shared_ptr<ShellEngine> shell_engine(platform::App& app);
// Puts `engine` in place of the application's own (tests).
void set_shell_engine(platform::App& app, std::shared_ptr<ShellEngine> engine);

}  // namespace tolvera
