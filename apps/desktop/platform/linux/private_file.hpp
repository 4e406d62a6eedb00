#pragma once
// Files that hold the user's data or secrets: private folders, atomic replacement.
// Internal to the Linux backends.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tolvera::platform::detail {

// Creates `dir` and any missing parent with mode 0700. Existing folders keep their mode.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir);

// The text of errno `err`.
std::string errno_text(int err);

enum class WriteMode {
  Replace,       // the file ends up holding `content`, whatever was there
  CreateNew,     // an existing file is left alone and the call fails with EEXIST's text
};

struct WriteResult {
  bool existed = false;  // CreateNew only: the file was already there, nothing was written
};

// Writes `content` to a temporary file (0600) in the file's folder, syncs it, then moves it
// into place (rename for Replace, link for CreateNew so a present file is never replaced)
// and syncs the folder. The folder is created (0700) when missing. `before_commit` runs
// between the sync and the move; an error from it abandons the write. A failed write leaves
// the previous file untouched.
std::expected<WriteResult, std::string> write_private_file(
    const std::filesystem::path& file, std::string_view content, WriteMode mode,
    const std::function<std::expected<void, std::string>()>& before_commit = {});

// Reads a whole file. ENOENT gives an error with `missing` set.
struct ReadError {
  bool missing = false;
  std::string text;
};
std::expected<std::string, ReadError> read_file(const std::filesystem::path& file);

}  // namespace tolvera::platform::detail
