#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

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

  std::string tmpl = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(describe("cannot create a temporary file in", dir, errno));
  const std::filesystem::path tmp = tmpl;
  struct Cleanup {
    const std::filesystem::path& p;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(p.c_str());
    }
  } cleanup{tmp};

  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(describe("cannot set mode of", tmp, errno));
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

std::expected<std::string, ReadError> read_file(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT, describe("cannot open", file, err)});
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{false, describe("cannot read", file, errno)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tolvera::platform::detail
