#include "platform/process.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvera::platform {
namespace {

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

}  // namespace

uint32_t current_process_id() {
  return static_cast<uint32_t>(::getpid());
}

std::expected<std::unique_ptr<ProcessWatch>, std::string> watch_process(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
    return std::unexpected(std::string("no such process"));
  }
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::make_unique<PidfdWatch>(static_cast<int>(fd));
}

}  // namespace tolvera::platform
