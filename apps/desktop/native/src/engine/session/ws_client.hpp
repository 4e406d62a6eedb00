#pragma once
// A WebSocket client connection (plain or TLS) for the translation-server sessions. Beast
// stays inside ws_client.cpp; this header only needs Asio's awaitable.
//
// Thread contract: every operation runs on the strand the client was made with; one read
// and one write may be outstanding at once (the two halves of a session). abort() may be
// called from any thread: it closes the socket so every pending operation fails at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tolvera {

inline constexpr size_t kWsMaxMessage = 16 * 1024 * 1024;
// How long close() waits for the peer's answer to our close, in real time.
inline constexpr std::chrono::milliseconds kWsCloseTimeout{1000};

// What a failed connect looks like from outside: the server answered with a page instead of
// the upgrade, the secure channel failed, or anything else.
enum class WsConnectErrorKind { Other, Html, Tls };
// The text is for display.
using WsConnectError = platform::Error<WsConnectErrorKind>;
// "html", "tls" or "other": the word the session's end reports.
std::string_view ws_connect_category(WsConnectErrorKind kind);

// Why an open connection's read or write failed. The session words each kind: a library's
// own texts, which carry source locations, never reach a user.
enum class WsFailure { Closed, TimedOut, Broken };

// The failure an error of the transport stands for: the peer closing in any of the ways a
// socket shows it is Closed. Exposed for tests.
WsFailure ws_failure_of(const boost::system::error_code& ec);

struct WsMessage {
  enum class Kind { Text, Binary, End, Error };
  Kind kind = Kind::End;
  std::string data;                       // payload
  WsFailure failure = WsFailure::Broken;  // for Error
};

class WsClient {
 public:
  explicit WsClient(boost::asio::any_io_executor strand);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens "ws://" or "wss://" `url` (TLS verifies the peer and its host name against the
  // default trust store, which honours SSL_CERT_FILE/SSL_CERT_DIR).
  boost::asio::awaitable<std::expected<void, WsConnectError>> connect(std::string url);
  boost::asio::awaitable<std::expected<void, WsFailure>> write_text(std::string_view text);
  boost::asio::awaitable<std::expected<void, WsFailure>> write_binary(
      std::span<const uint8_t> bytes);
  // The next data message; pings and pongs are answered and skipped. A close from the
  // server or the end of the stream gives End.
  boost::asio::awaitable<WsMessage> read();
  // A WebSocket close; errors are ignored.
  boost::asio::awaitable<void> close();
  void abort();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvera
