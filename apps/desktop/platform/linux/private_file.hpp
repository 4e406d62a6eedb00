#pragma once
// Files that hold the user's data or secrets: private folders, atomic replacement, bounded
// reads of regular files only, a lock shared by every process using a folder, and the copies
// of damaged files kept aside. Internal to the Linux backends.

#include <cstddef>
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
  Replace,    // the file ends up holding `content`, whatever regular file was there
  CreateNew,  // an existing file is left alone and the call fails with EEXIST's text
};

struct WriteResult {
  bool existed = false;  // CreateNew only: the file was already there, nothing was written
};

// Writes `content` to a temporary file (0600) in the file's folder, syncs it, then moves it
// into place (rename for Replace, link for CreateNew so a present file is never replaced)
// and syncs the folder. The folder is created (0700) when missing. `before_commit` runs
// between the sync and the move; an error from it abandons the write. A failed write leaves
// the previous file untouched. Replace refuses to take the place of anything but a regular
// file (a link, device, pipe or folder stays as it is).
std::expected<WriteResult, std::string> write_private_file(
    const std::filesystem::path& file, std::string_view content, WriteMode mode,
    const std::function<std::expected<void, std::string>()>& before_commit = {});

// Removes the temporary files that writes of `file` leave when the process is killed
// between creating and renaming them. Only safe while no write of `file` is under way.
void remove_stale_temporaries(const std::filesystem::path& file);

enum class ReadFailure {
  Missing,     // no such file
  NotRegular,  // a symbolic link, device, pipe, socket or folder
  TooLarge,    // over the bound given
  Unreadable,  // any other error (permissions, I/O)
};
struct ReadError {
  ReadFailure kind = ReadFailure::Unreadable;
  std::string text;
};

// Reads a whole regular file of at most `max_bytes`, never following a symbolic link in the
// last component and never blocking on a pipe or device.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& file,
                                                size_t max_bytes);

// An exclusive lock on a folder, held by one process at a time (and by one holder within a
// process), released when the object goes away.
class FolderLock {
 public:
  // Blocks until the lock is had; creates the folder when missing.
  static std::expected<FolderLock, std::string> acquire(const std::filesystem::path& dir);
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Kept copies of damaged files: "<file>.bad" is the newest, older ones move up to
// "<file>.bad.1" ... "<file>.bad.<kKeptCopies - 1>", the oldest beyond that is dropped.
inline constexpr int kKeptCopies = 5;
std::filesystem::path kept_copy_path(const std::filesystem::path& file, int age);

// Moves `file` itself aside as the newest kept copy (made private where it can be). Needs
// no free space, so it works when a copy could not be written.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file);

// Writes `content` as the newest kept copy of `file`, unless the newest one holds exactly
// that already (the same damage seen again).
std::expected<std::filesystem::path, std::string> copy_aside(const std::filesystem::path& file,
                                                             std::string_view content);

}  // namespace tolvera::platform::detail
