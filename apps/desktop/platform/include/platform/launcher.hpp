#pragma once
// Starting a desktop program by name, with an argument vector: nothing passes through a
// shell, so no argument is ever read as a command line.
//
// Thread contract: callable from any thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform {

class ProgramLauncher {
 public:
  virtual ~ProgramLauncher() = default;
  // The full path of `name` on the program search path; none when it is not installed.
  virtual std::optional<std::string> find_program(std::string_view name) const = 0;
  // Starts `argv[0]` (a full path) with the rest as its arguments and does not wait for it;
  // the started program outlives this process's interest in it. Why not, otherwise.
  virtual std::expected<void, std::string> start_program(const std::vector<std::string>& argv) = 0;
};

}  // namespace tolvera::platform
