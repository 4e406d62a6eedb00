#pragma once
// Files shared by several processes of the product (the log): appending that never
// interleaves, and rotation that processes agree on. Any thread; one object per user.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvera::platform {

// A file opened for appending (created 0600 when missing): each write lands whole at the end,
// whatever other processes write to it meanwhile.
class AppendFile {
 public:
  static std::optional<AppendFile> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  ~AppendFile();

  // All of `bytes` in one write; false when it could not be written.
  bool write(std::string_view bytes);
  // The file's size now, 0 when it cannot be read.
  uint64_t size() const;
  // The name still shows this file (another process has not moved it away).
  bool is_named(const std::filesystem::path& path) const;
  // For writers that cannot take locks (the fatal-signal record); -1 for none.
  int native_handle() const { return handle_; }

 private:
  explicit AppendFile(int handle) : handle_(handle) {}
  int handle_;
};

// Moves `from` to `to`, replacing it, when `from` is a regular file larger than `limit`.
// Processes sharing the file rotate one at a time, and only the file the name still shows,
// so one that another process has just moved does not move again over the generation it
// made. Failures leave the files as they are.
void rotate_if_larger(const std::filesystem::path& from, const std::filesystem::path& to,
                      uint64_t limit);

}  // namespace tolvera::platform
