#pragma once
// Single-instance enforcement over a Unix socket in a folder only the user can enter. The
// first start holds an exclusive lock next to the socket and listens; a later start finds
// the lock taken, sends its argument list and working folder, waits for the answer and
// ends. Only peers of the same user are heard.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvera::platform::linux_backend {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// Wire form: "TVSI" then u32 count, then u32 length + bytes for the folder and each
// argument (little-endian). Bounded so a peer cannot make the first instance allocate
// without limit.
std::string encode_instance_message(const InstanceMessage& message);
// None while incomplete; an error for a malformed or oversized message.
std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(
    std::string_view bytes);

class InstanceListener {
 public:
  // `socket_path`: the socket file this instance made; it and its lock file go with the
  // listener.
  InstanceListener(int listen_fd, int lock_fd, std::string socket_path = {})
      : listen_fd_(listen_fd), lock_fd_(lock_fd), socket_path_(std::move(socket_path)) {}
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;
  int fd() const { return listen_fd_; }
  // Refuses later starts while the lock is still held, so that one made while this instance
  // ends takes over instead of waiting for an answer that never comes; removes the socket
  // and lock files this instance made.
  void stop_listening();

 private:
  int listen_fd_;
  int lock_fd_;
  std::string socket_path_;
};

enum class InstanceRole { Primary, Secondary };

// Why a second start could not hand its message over.
enum class HandOverFailure {
  NoAnswer,  // the running instance holds the lock but never answered
  TooLarge,  // the message exceeds what the running instance accepts; nothing was sent
};

struct InstanceClaim {
  InstanceRole role = InstanceRole::Primary;
  std::unique_ptr<InstanceListener> listener;  // Primary only
  // Secondary: false when the message did not reach the running instance.
  bool delivered = false;
  HandOverFailure failure = HandOverFailure::NoAnswer;  // Secondary, not delivered
  std::string error;
};

// Takes the lock and listens (Primary), or hands `message` to the running instance
// (Secondary). An error when the socket folder or lock is unusable.
std::expected<InstanceClaim, std::string> claim_single_instance(const std::string& socket_path,
                                                                const InstanceMessage& message);

// Watches a listening socket on the calling (main) thread's default GLib context and serves
// every connection. When the process is out of descriptors or memory, the pending
// connection keeps the socket readable: accepting then pauses for a delay that grows from
// 50 ms to 2 s instead of spinning, and resumes once a connection is accepted again.
class InstanceAcceptor {
 public:
  InstanceAcceptor(int listen_fd, std::function<void(InstanceMessage)> deliver);
  ~InstanceAcceptor();
  InstanceAcceptor(const InstanceAcceptor&) = delete;
  InstanceAcceptor& operator=(const InstanceAcceptor&) = delete;
  // accept4 calls so far (a diagnostic: a spinning watch makes thousands a second).
  uint64_t attempts() const { return attempts_; }

 private:
  static int on_readable(int fd, unsigned condition, void* self);
  static int on_pause_over(void* self);
  void watch();

  int listen_fd_;
  std::function<void(InstanceMessage)> deliver_;
  unsigned watch_source_ = 0;
  unsigned pause_source_ = 0;
  unsigned pause_ms_ = 0;
  uint64_t attempts_ = 0;
};

// Serves one accepted connection on the calling (main) thread's GLib context: reads the
// message, answers, and calls `deliver`.
void serve_instance_connection(int client_fd, std::function<void(InstanceMessage)> deliver);

}  // namespace tolvera::platform::linux_backend
