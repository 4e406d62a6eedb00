#pragma once
// Programs run to completion and the process's privileges: what installing into the system
// needs. Any thread; nothing is kept between calls.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvera::platform {

// Whether the process runs with the system's administrator rights (root here).
bool process_elevated();

// Whether only the administrator can change the file at `path`: the file and every folder
// above it, links resolved, are root's and writable by no one else.
bool only_root_can_change(const std::filesystem::path& path);

struct ProgramRun {
  int exit_code = 0;      // the program's own code, 0..255
  bool signaled = false;  // ended by a signal: exit_code means nothing
  std::string output;     // what it wrote on its standard output and error, together
};

// Runs `program` (a full path) with `args` and the process's environment, its standard
// input empty, and waits for it without a time limit. An error when it could not be started.
std::expected<ProgramRun, std::string> run_program_captured(const std::string& program,
                                                            const std::vector<std::string>& args);

}  // namespace tolvera::platform
