#pragma once
// Replacing the program's own folder and starting the program again: what an installed
// update needs of the system. Any thread; nothing is kept between calls.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvera::platform {

// Swaps the two folders' names in one step, so that a crash leaves either the old or the new
// folder complete under each name. Both must exist on the same file system.
std::expected<void, std::string> exchange_folders(const std::filesystem::path& a,
                                                  const std::filesystem::path& b);

// Replaces the running process with `program` started with `args` (args[0] included).
// Returns only when that failed, with the reason.
std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace tolvera::platform
