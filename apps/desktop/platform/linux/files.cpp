#include "platform/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "private_file.hpp"

namespace tolvera::platform {

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND makes each write land whole at the end of the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return AppendFile(fd);
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(handle_);
}

bool AppendFile::write(std::string_view bytes) {
  return detail::write_all(handle_, bytes);
}

uint64_t AppendFile::size() const {
  struct stat st {};
  return ::fstat(handle_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool AppendFile::is_named(const std::filesystem::path& path) const {
  struct stat held {
  }, named{};
  return ::fstat(handle_, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

void rotate_if_larger(const std::filesystem::path& from, const std::filesystem::path& to,
                      uint64_t limit) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  // The rename replaces the old generation in one step.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) == 0 && ::stat(from.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev && S_ISREG(held.st_mode) &&
      static_cast<uint64_t>(held.st_size) > limit) {
    ::rename(from.c_str(), to.c_str());
  }
  ::close(fd);
}

}  // namespace tolvera::platform
