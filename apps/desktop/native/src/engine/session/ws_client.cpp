// The one Beast translation unit of the product's client side.
#include "engine/session/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <variant>

#include "base/text.hpp"

namespace tolvera {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

using PlainWs = websocket::stream<beast::tcp_stream>;

constexpr int kSendBuffer = 64 * 1024;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

WsConnectErrorKind kind_of(const boost::system::error_code& ec) {
  if (ec == websocket::error::upgrade_declined) return WsConnectErrorKind::Html;
  std::string text = to_lower(ec.message() + " " + ec.category().name());
  for (std::string_view needle : {"certificate", "unknownissuer", "untrusted", "tls", "ssl"})
    if (text.find(needle) != std::string::npos) return WsConnectErrorKind::Tls;
  return WsConnectErrorKind::Other;
}

template <class Ws>
void configure(Ws& ws) {
  ws.read_message_max(kWsMaxMessage);
  ws.auto_fragment(false);
  auto t = websocket::stream_base::timeout::suggested(beast::role_type::client);
  // Streaming has no read time-out of its own; a quiet server is not an error.
  t.idle_timeout = websocket::stream_base::none();
  ws.set_option(t);
}

// An error thrown by the library, as a code.
boost::system::error_code code_of(const std::exception& e) {
  if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code();
  return {};
}

}  // namespace

std::string_view ws_connect_category(WsConnectErrorKind kind) {
  switch (kind) {
    case WsConnectErrorKind::Html:
      return "html";
    case WsConnectErrorKind::Tls:
      return "tls";
    case WsConnectErrorKind::Other:
      break;
  }
  return "other";
}

WsFailure ws_failure_of(const boost::system::error_code& ec) {
  // Once the peer closes, a pending write is aborted or meets a reset or broken pipe,
  // depending on timing; all of them are the peer's close.
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
      ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
      ec == asio::error::bad_descriptor)
    return WsFailure::Closed;
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return WsFailure::TimedOut;
  return WsFailure::Broken;
}

struct WsClient::Impl {
  asio::any_io_executor strand;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  beast::flat_buffer buffer;
  bool aborted = false;  // strand only

  explicit Impl(asio::any_io_executor s) : strand(std::move(s)) {
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
  }

  beast::tcp_stream* lowest() {
    if (plain) return &beast::get_lowest_layer(*plain);
    if (secure) return &beast::get_lowest_layer(*secure);
    return nullptr;
  }
};

WsClient::WsClient(asio::any_io_executor strand)
    : impl_(std::make_shared<Impl>(std::move(strand))) {}

WsClient::~WsClient() {
  abort();
}

void WsClient::abort() {
  // The socket belongs to the strand: close it there.
  asio::post(impl_->strand, [impl = impl_] {
    impl->aborted = true;
    if (auto* s = impl->lowest()) {
      boost::system::error_code ec;
      s->socket().shutdown(tcp::socket::shutdown_both, ec);
      s->socket().close(ec);
    }
  });
}

asio::awaitable<std::expected<void, WsConnectError>> WsClient::connect(std::string url) {
  auto impl = impl_;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    co_return std::unexpected(WsConnectError{WsConnectErrorKind::Other, "endereço inválido"});
  const std::string scheme(parsed->scheme());
  const bool secure = scheme == "wss";
  if (!secure && scheme != "ws")
    co_return std::unexpected(WsConnectError{WsConnectErrorKind::Other, "endereço inválido"});
  const std::string host(parsed->encoded_host_address());
  std::string hostname = host;
  if (hostname.size() > 1 && hostname.front() == '[')
    hostname = hostname.substr(1, hostname.size() - 2);
  const std::string port =
      parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  std::string target(parsed->encoded_resource());
  if (target.empty()) target = "/";
  const std::string host_header = host + (parsed->has_port() ? ":" + port : "");

  boost::system::error_code ec;
  try {
    tcp::resolver resolver(impl->strand);
    auto endpoints = co_await resolver.async_resolve(hostname, port, use_awaitable);
    if (impl->aborted)
      co_return std::unexpected(WsConnectError{WsConnectErrorKind::Other, "Operation canceled"});
    if (secure) {
      impl->secure = std::make_unique<TlsWs>(impl->strand, impl->tls);
    } else {
      impl->plain = std::make_unique<PlainWs>(impl->strand);
    }
    co_await asio::async_connect(impl->lowest()->socket(), endpoints, use_awaitable);
    impl->lowest()->socket().set_option(tcp::no_delay(true));
    // The kernel's own send buffer grows to megabytes when the peer stops reading; a small
    // one (the kernel doubles it: about 4 s of frames) lets a stalled peer show as a write
    // that cannot progress.
    boost::system::error_code ignored;
    impl->lowest()->socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    if (impl->secure) {
      TlsWs& ws = *impl->secure;
      boost::system::error_code not_ip;
      asio::ip::make_address(hostname, not_ip);
      if (not_ip) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), hostname.c_str());
      ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(hostname));
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
      configure(ws);
      co_await ws.async_handshake(host_header, target, use_awaitable);
    } else {
      configure(*impl->plain);
      co_await impl->plain->async_handshake(host_header, target, use_awaitable);
    }
    co_return std::expected<void, WsConnectError>{};
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  } catch (const std::exception& e) {
    co_return std::unexpected(WsConnectError{WsConnectErrorKind::Other, e.what()});
  }
  co_return std::unexpected(WsConnectError{kind_of(ec), ec.message()});
}

asio::awaitable<std::expected<void, WsFailure>> WsClient::write_text(std::string_view text) {
  auto impl = impl_;
  if (!impl->lowest()) co_return std::unexpected(WsFailure::Closed);
  try {
    if (impl->plain) {
      impl->plain->text(true);
      co_await impl->plain->async_write(asio::buffer(text.data(), text.size()), use_awaitable);
    } else {
      impl->secure->text(true);
      co_await impl->secure->async_write(asio::buffer(text.data(), text.size()), use_awaitable);
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(ws_failure_of(code_of(e)));
  }
  co_return std::expected<void, WsFailure>{};
}

asio::awaitable<std::expected<void, WsFailure>> WsClient::write_binary(
    std::span<const uint8_t> bytes) {
  auto impl = impl_;
  if (!impl->lowest()) co_return std::unexpected(WsFailure::Closed);
  try {
    if (impl->plain) {
      impl->plain->binary(true);
      co_await impl->plain->async_write(asio::buffer(bytes.data(), bytes.size()), use_awaitable);
    } else {
      impl->secure->binary(true);
      co_await impl->secure->async_write(asio::buffer(bytes.data(), bytes.size()), use_awaitable);
    }
  } catch (const std::exception& e) {
    co_return std::unexpected(ws_failure_of(code_of(e)));
  }
  co_return std::expected<void, WsFailure>{};
}

asio::awaitable<WsMessage> WsClient::read() {
  auto impl = impl_;
  if (!impl->lowest()) co_return WsMessage{WsMessage::Kind::End, {}};
  impl->buffer.clear();
  WsMessage m;
  try {
    bool text = false;
    if (impl->plain) {
      co_await impl->plain->async_read(impl->buffer, use_awaitable);
      text = impl->plain->got_text();
    } else {
      co_await impl->secure->async_read(impl->buffer, use_awaitable);
      text = impl->secure->got_text();
    }
    m.kind = text ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    m.data = beast::buffers_to_string(impl->buffer.data());
  } catch (const std::exception& e) {
    const WsFailure failure = ws_failure_of(code_of(e));
    if (failure == WsFailure::Closed) co_return WsMessage{WsMessage::Kind::End, {}};
    co_return WsMessage{WsMessage::Kind::Error, {}, failure};
  }
  co_return m;
}

// A peer that never answers our close would otherwise hold the ending session for Beast's
// 30 s closing time-out.
template <class Ws>
void bound_close(Ws& ws) {
  websocket::stream_base::timeout t;
  ws.get_option(t);
  t.handshake_timeout = kWsCloseTimeout;
  ws.set_option(t);
}

asio::awaitable<void> WsClient::close() {
  auto impl = impl_;
  try {
    if (impl->plain) {
      bound_close(*impl->plain);
      co_await impl->plain->async_close(websocket::close_code::normal, use_awaitable);
    } else if (impl->secure) {
      bound_close(*impl->secure);
      co_await impl->secure->async_close(websocket::close_code::normal, use_awaitable);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tolvera
