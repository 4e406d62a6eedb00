#include "private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvera::platform::detail {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string describe(std::string_view what, const std::filesystem::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), errno_text(err));
}

// Best effort: a folder sync makes the rename durable; filesystems that refuse it
// (EINVAL) still have the file in place.
std::expected<void, std::string> sync_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(describe("cannot open folder", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    return std::unexpected(describe("cannot sync folder", dir, errno));
  return {};
}

// The temporary files of `file` are "." + its name + "." + six characters of mkostemp's.
constexpr std::string_view kTempSuffix = ".XXXXXX";

std::string temp_prefix(const std::filesystem::path& file) {
  std::string prefix;
  prefix += '.';
  prefix += file.filename().native();
  prefix += '.';
  return prefix;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempSuffix.size() - 1 || !name.starts_with(prefix))
    return false;
  for (char c : name.substr(prefix.size())) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string describe_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Moves every kept copy one age up, dropping the oldest, so age 0 is free.
std::expected<void, std::string> shift_kept_copies(const std::filesystem::path& file) {
  for (int age = kKeptCopies - 1; age > 0; --age) {
    auto from = kept_copy_path(file, age - 1);
    auto to = kept_copy_path(file, age);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(describe("cannot move", from, errno));
  }
  return {};
}

}  // namespace

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  std::error_code ec;
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(describe("cannot create folder", *it, errno));
  }
  if (!std::filesystem::is_directory(dir, ec))
    return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  return {};
}

std::expected<WriteResult, std::string> write_private_file(
    const std::filesystem::path& file, std::string_view content, WriteMode mode,
    const std::function<std::expected<void, std::string>()>& before_commit) {
  const auto dir = file.parent_path();
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());

  // Built piece by piece: g++ 12 at -O3 reports a false -Wrestrict for "." + std::string&&.
  std::string tmpl = dir / temp_prefix(file);
  tmpl.append(kTempSuffix.substr(1));
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(describe("cannot create a temporary file in", dir, errno));
  const std::filesystem::path tmp = tmpl;
  struct Cleanup {
    const std::filesystem::path& p;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(p.c_str());
    }
  } cleanup{tmp};

  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(describe("cannot set mode of", tmp, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe("cannot write", tmp, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(describe("cannot sync", tmp, errno));
  if (fd.release_close() != 0) return std::unexpected(describe("cannot close", tmp, errno));

  if (before_commit) {
    if (auto ok = before_commit(); !ok) return std::unexpected(ok.error());
  }

  WriteResult result;
  if (mode == WriteMode::Replace) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(
          fmt::format("{} is {}; it is not replaced", file.string(), describe_kind(st.st_mode)));
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0)
      return std::unexpected(describe("cannot replace", file, errno));
    cleanup.armed = false;
  } else {
    if (::link(tmp.c_str(), file.c_str()) != 0) {
      if (errno != EEXIST) return std::unexpected(describe("cannot create", file, errno));
      result.existed = true;
      return result;
    }
  }
  if (auto synced = sync_dir(dir); !synced) return std::unexpected(synced.error());
  return result;
}

void remove_stale_temporaries(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  const std::string prefix = temp_prefix(file);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (is_temp_name(e->d_name, prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& file,
                                                size_t max_bytes) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    // ENOTDIR: a file stands where a folder of the path should be; there is no store file.
    if (err == ENOENT || err == ENOTDIR)
      return std::unexpected(ReadError{ReadFailure::Missing, describe("cannot open", file, err)});
    if (err == ELOOP) {
      return std::unexpected(
          ReadError{ReadFailure::NotRegular, fmt::format("{} is a symbolic link", file.string())});
    }
    return std::unexpected(ReadError{ReadFailure::Unreadable, describe("cannot open", file, err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(
        ReadError{ReadFailure::Unreadable, describe("cannot read", file, errno)});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        ReadError{ReadFailure::NotRegular,
                  fmt::format("{} is {}", file.string(), describe_kind(st.st_mode))});
  }
  auto too_large = [&] {
    return std::unexpected(
        ReadError{ReadFailure::TooLarge,
                  fmt::format("{} is larger than {} bytes", file.string(), max_bytes)});
  };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          ReadError{ReadFailure::Unreadable, describe("cannot read", file, errno)});
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::expected<FolderLock, std::string> FolderLock::acquire(const std::filesystem::path& dir) {
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
  // The folder itself is locked, so no lock file is left in it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(describe("cannot open folder", dir, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return std::unexpected(describe("cannot lock folder", dir, err));
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::filesystem::path kept_copy_path(const std::filesystem::path& file, int age) {
  auto p = file;
  p += age == 0 ? std::string(".bad") : fmt::format(".bad.{}", age);
  return p;
}

std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file) {
  if (auto shifted = shift_kept_copies(file); !shifted) return std::unexpected(shifted.error());
  auto aside = kept_copy_path(file, 0);
  if (::rename(file.c_str(), aside.c_str()) != 0)
    return std::unexpected(describe("cannot move aside", file, errno));
  // Best effort: a file of another user cannot be made private, but it was not ours to read.
  ::chmod(aside.c_str(), 0600);
  (void)sync_dir(file.parent_path());
  return aside;
}

std::expected<std::filesystem::path, std::string> copy_aside(const std::filesystem::path& file,
                                                             std::string_view content) {
  auto aside = kept_copy_path(file, 0);
  if (auto newest = read_file(aside, content.size()); newest && *newest == content) return aside;
  // The copy is complete on disk before any older one moves, so a full disk loses nothing.
  auto written = write_private_file(aside, content, WriteMode::Replace,
                                    [&] { return shift_kept_copies(file); });
  if (!written) return std::unexpected(written.error());
  return aside;
}

}  // namespace tolvera::platform::detail
