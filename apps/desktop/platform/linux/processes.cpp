// Processes from /proc.
#include "platform/processes.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/backends.hpp"

namespace tolvera::platform {
namespace {

namespace fs = std::filesystem;

std::string exe_path(uint32_t pid) {
  if (pid == 0) return {};
  std::error_code ec;
  auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  std::string text = path.string();
  // A replaced executable keeps its old path with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

std::string lower_file_name(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// State letter and parent id from /proc/<pid>/stat; the command name may hold blanks and
// parentheses, so parsing starts after its last ')'.
bool read_stat(uint32_t pid, char& state, uint32_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  long long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = ppid > 0 ? static_cast<uint32_t>(ppid) : 0;
  return true;
}

class PidfdWatch final : public ProcessWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { ::close(fd_); }
  PidfdWatch(const PidfdWatch&) = delete;
  PidfdWatch& operator=(const PidfdWatch&) = delete;

  // A pidfd turns readable once its process has ended.
  bool exited() override {
    pollfd p{fd_, POLLIN, 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }

 private:
  int fd_;
};

class LinuxProcesses final : public Processes {
 public:
  uint32_t self_pid() const override { return static_cast<uint32_t>(::getpid()); }
  std::expected<std::unique_ptr<ProcessWatch>, std::string> watch(uint32_t pid) const override {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
      return std::unexpected(std::string("no such process"));
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::make_unique<PidfdWatch>(static_cast<int>(fd));
  }
  std::string image_path(uint32_t pid) const override { return exe_path(pid); }
  bool running(uint32_t pid) const override {
    char state = 0;
    uint32_t parent = 0;
    return pid != 0 && read_stat(pid, state, parent) && state != 'Z' && state != 'X';
  }
  std::vector<ProcessEntry> snapshot() const override {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      uint32_t pid = 0;
      auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (err != std::errc() || ptr != name.data() + name.size() || pid == 0) continue;
      char state = 0;
      ProcessEntry e{pid, 0, {}};
      if (!read_stat(pid, state, e.parent)) continue;
      e.imageName = lower_file_name(exe_path(pid));
      out.push_back(std::move(e));
    }
    return out;
  }
  uint32_t windows_build_number() const override { return 0; }
};

}  // namespace

std::shared_ptr<Processes> make_linux_processes() {
  return std::make_shared<LinuxProcesses>();
}

}  // namespace tolvera::platform
