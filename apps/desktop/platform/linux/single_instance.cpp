#include "single_instance.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/linux/backends.hpp"
#include "process_env.hpp"

namespace tolvera::platform {
namespace linux_backend {
namespace {

constexpr std::string_view kMagic = "TVSI";
constexpr size_t kMaxMessageBytes = 1 << 20;
constexpr uint32_t kMaxStrings = 4096;
// A second start looks for the running instance this long, then waits this long for its
// answer once the message is out.
constexpr auto kFindInstanceTime = std::chrono::seconds(5);
constexpr auto kConnectPause = std::chrono::milliseconds(100);
constexpr timeval kAnswerTimeout{5, 0};
constexpr guint kServeTimeoutMs = 5000;

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

std::string errno_text(int err) {
  return std::string(std::strerror(err));
}

// A folder is private when it is a real directory of ours that nobody else may enter.
bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool make_sockaddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

enum class HandOver { Delivered, NotReached, NoAnswer, TooLarge };

// Sends the message and waits for the one-byte answer. NotReached (worth another try) only
// while nothing of the message has left: once it may have, trying again could deliver it
// twice.
HandOver hand_over(const std::string& path, const InstanceMessage& message, std::string& error) {
  sockaddr_un addr;
  if (!make_sockaddr(path, addr)) {
    error = "socket path too long: " + path;
    return HandOver::NotReached;
  }
  // The running instance drops a message it would not take; that would read as no answer.
  const std::string bytes = encode_instance_message(message);
  if (bytes.size() > kMaxMessageBytes || message.args.size() + 1 > kMaxStrings) {
    error = fmt::format(
        "the arguments are too large to hand to the running instance ({} bytes in {} "
        "argument(s); at most {} bytes in {})",
        bytes.size(), message.args.size(), kMaxMessageBytes, kMaxStrings - 1);
    return HandOver::TooLarge;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + errno_text(errno);
    return HandOver::NotReached;
  }
  // Set before connecting: a connect to an instance whose queue is full waits on them too.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "connect: " + errno_text(errno);
    ::close(fd);
    return HandOver::NotReached;
  }
  bool ok = write_all(fd, bytes);
  char answer = 0;
  ssize_t n = ok ? ::recv(fd, &answer, 1, 0) : -1;
  ::close(fd);
  if (!ok || n != 1 || answer != '1') {
    error = "the running instance did not answer";
    return HandOver::NoAnswer;
  }
  return HandOver::Delivered;
}

struct Connection {
  int fd = -1;
  std::string buffer;
  guint read_source = 0;
  guint timeout_source = 0;
  std::function<void(InstanceMessage)> deliver;
};

void finish(Connection* c) {
  if (c->read_source != 0) g_source_remove(c->read_source);
  if (c->timeout_source != 0) g_source_remove(c->timeout_source);
  ::close(c->fd);
  delete c;
}

gboolean on_readable(gint, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // closed before a whole message, or an error
    c->buffer.append(chunk, static_cast<size_t>(n));
    auto decoded = decode_instance_message(c->buffer);
    if (!decoded) break;
    if (*decoded) {
      write_all(c->fd, "1");
      auto deliver = std::move(c->deliver);
      InstanceMessage message = std::move(**decoded);
      c->read_source = 0;  // returning G_SOURCE_REMOVE drops it
      finish(c);
      deliver(std::move(message));
      return G_SOURCE_REMOVE;
    }
  }
  c->read_source = 0;
  finish(c);
  return G_SOURCE_REMOVE;
}

gboolean on_timeout(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  c->timeout_source = 0;
  finish(c);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out(kMagic);
  put_u32(out, static_cast<uint32_t>(message.args.size() + 1));
  put_u32(out, static_cast<uint32_t>(message.cwd.size()));
  out += message.cwd;
  for (const auto& a : message.args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  return out;
}

std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(
    std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes) return std::unexpected(std::string("message too large"));
  size_t have = std::min(bytes.size(), kMagic.size());
  if (bytes.substr(0, have) != kMagic.substr(0, have))
    return std::unexpected(std::string("bad magic"));
  if (bytes.size() < kMagic.size() + 4) return std::optional<InstanceMessage>{};
  uint32_t count = get_u32(bytes, kMagic.size());
  if (count == 0 || count > kMaxStrings) return std::unexpected(std::string("bad count"));
  size_t at = kMagic.size() + 4;
  std::vector<std::string> strings;
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes.size() < at + 4) return std::optional<InstanceMessage>{};
    uint32_t len = get_u32(bytes, at);
    at += 4;
    if (len > kMaxMessageBytes) return std::unexpected(std::string("bad length"));
    if (bytes.size() < at + len) return std::optional<InstanceMessage>{};
    strings.emplace_back(bytes.substr(at, len));
    at += len;
  }
  if (at != bytes.size()) return std::unexpected(std::string("trailing bytes"));
  InstanceMessage message;
  message.cwd = std::move(strings.front());
  message.args.assign(std::make_move_iterator(strings.begin() + 1),
                      std::make_move_iterator(strings.end()));
  return std::optional<InstanceMessage>(std::move(message));
}

void InstanceListener::stop_listening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (!socket_path_.empty()) {
    // Removed while the lock is still held: a start that finds the lock afterwards makes
    // its own files (it checks that the lock it took is the one the name shows).
    ::unlink(socket_path_.c_str());
    ::unlink((socket_path_ + ".lock").c_str());
    socket_path_.clear();
  }
}

InstanceListener::~InstanceListener() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// True when the locked file is no longer the one the name shows: an instance removed it as
// it ended. The lock then guards nothing; the caller opens the name again.
bool lock_file_replaced(int& lock_fd, const std::string& lock_path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(lock_fd, &held) == 0 && ::stat(lock_path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return false;
  int fresh = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fresh < 0) return false;  // keep the lock we have rather than none
  ::close(lock_fd);
  lock_fd = fresh;
  return true;
}

}  // namespace

std::expected<InstanceClaim, std::string> claim_single_instance(const std::string& socket_path,
                                                                const InstanceMessage& message) {
  std::filesystem::path dir = std::filesystem::path(socket_path).parent_path();
  if (!is_private_dir(dir)) return std::unexpected("not a private folder: " + dir.string());
  sockaddr_un addr;
  if (!make_sockaddr(socket_path, addr))
    return std::unexpected("socket path too long: " + socket_path);

  std::string lock_path = socket_path + ".lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected("open " + lock_path + ": " + errno_text(errno));

  std::string last_error;
  bool sent_unanswered = false;
  auto give_up_at = std::chrono::steady_clock::now() + kFindInstanceTime;
  for (bool first = true; first || std::chrono::steady_clock::now() < give_up_at; first = false) {
    bool locked = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
    if (locked && lock_file_replaced(lock_fd, lock_path)) {
      continue;  // the new file is free unless another start took it meanwhile
    }
    if (locked) {
      // We are the running instance; whatever socket file is left belongs to a dead one.
      ::unlink(socket_path.c_str());
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        int err = errno;
        ::close(lock_fd);
        return std::unexpected("socket: " + errno_text(err));
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        ::close(lock_fd);
        return std::unexpected("listen on " + socket_path + ": " + errno_text(err));
      }
      ::chmod(socket_path.c_str(), 0600);
      InstanceClaim claim;
      claim.role = InstanceRole::Primary;
      claim.listener = std::make_unique<InstanceListener>(fd, lock_fd, socket_path);
      return claim;
    }
    if (!sent_unanswered) {
      HandOver sent = hand_over(socket_path, message, last_error);
      if (sent == HandOver::Delivered) {
        ::close(lock_fd);
        return InstanceClaim{InstanceRole::Secondary, nullptr, true, {}, {}};
      }
      if (sent == HandOver::TooLarge) {
        ::close(lock_fd);
        return InstanceClaim{InstanceRole::Secondary, nullptr, false, HandOverFailure::TooLarge,
                             last_error};
      }
      if (sent == HandOver::NoAnswer) {
        // Not sent again, so it cannot arrive twice; but an instance that is ending holds
        // the lock a little longer, and this start then takes over.
        sent_unanswered = true;
        give_up_at = std::chrono::steady_clock::now() + kFindInstanceTime;
      }
    }
    // The running instance may still be starting, or just ending and about to free the lock.
    std::this_thread::sleep_for(kConnectPause);
  }
  ::close(lock_fd);
  return InstanceClaim{InstanceRole::Secondary, nullptr, false, HandOverFailure::NoAnswer,
                       last_error};
}

namespace {
constexpr unsigned kFirstPauseMs = 50;
constexpr unsigned kLongestPauseMs = 2000;
}  // namespace

InstanceAcceptor::InstanceAcceptor(int listen_fd, std::function<void(InstanceMessage)> deliver)
    : listen_fd_(listen_fd), deliver_(std::move(deliver)) {
  watch();
}

InstanceAcceptor::~InstanceAcceptor() {
  if (watch_source_ != 0) g_source_remove(watch_source_);
  if (pause_source_ != 0) g_source_remove(pause_source_);
}

void InstanceAcceptor::watch() {
  watch_source_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](gint fd, GIOCondition condition, gpointer self) -> gboolean {
        return on_readable(fd, condition, self);
      },
      this);
}

int InstanceAcceptor::on_readable(int fd, unsigned, void* data) {
  auto* self = static_cast<InstanceAcceptor*>(data);
  for (;;) {
    ++self->attempts_;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      self->pause_ms_ = 0;
      serve_instance_connection(client, self->deliver_);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays queued and the socket readable: wait for descriptors to free.
      self->pause_ms_ =
          self->pause_ms_ == 0 ? kFirstPauseMs : std::min(self->pause_ms_ * 2, kLongestPauseMs);
      self->watch_source_ = 0;
      self->pause_source_ = g_timeout_add(self->pause_ms_, &on_pause_over, self);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;  // EAGAIN: served every pending one
  }
}

int InstanceAcceptor::on_pause_over(void* data) {
  auto* self = static_cast<InstanceAcceptor*>(data);
  self->pause_source_ = 0;
  self->watch();
  return G_SOURCE_REMOVE;
}

void serve_instance_connection(int client_fd, std::function<void(InstanceMessage)> deliver) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.uid != ::getuid()) {
    ::close(client_fd);
    return;
  }
  auto* c = new Connection;
  c->fd = client_fd;
  c->deliver = std::move(deliver);
  c->read_source = g_unix_fd_add(client_fd, G_IO_IN, on_readable, c);
  c->timeout_source = g_timeout_add(kServeTimeoutMs, on_timeout, c);
}

}  // namespace linux_backend

std::optional<std::string> default_single_instance_socket(std::string_view identifier) {
  std::string name = std::string(identifier) + ".sock";
  if (auto runtime = detail::env_var("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::filesystem::path dir(*runtime);
    if (dir.is_absolute() && linux_backend::is_private_dir(dir)) return (dir / name).string();
  }
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  if (!linux_backend::is_private_dir(dir)) return std::nullopt;
  return (dir / name).string();
}

}  // namespace tolvera::platform
