// Both test peers in one translation unit: Beast is slow to compile.
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <thread>

#include "peers/ticket_endpoint.hpp"
#include "peers/translation_server.hpp"
#include "peers/update_server.hpp"

namespace tolvera::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

constexpr size_t kMaxMessage = 16 * 1024 * 1024;

// One io thread per peer; everything of the peer runs on it.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  explicit Loop(const std::optional<ServerCert>& cert) {
    if (cert) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(cert->cert.string());
      tls->use_private_key_file(cert->key.string(), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  }
  void start() {
    thread = std::thread([this] {
      // Named so a measurement of the process can tell the peer's CPU from the product's.
      ::pthread_setname_np(::pthread_self(), "test-peer");
      io.run();
    });
  }
  ~Loop() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Accepts connections until the peer's acceptor closes, handing each stream to `take`: TLS when
// the peer has a certificate, plain otherwise.
template <class Take>
awaitable<void> accept_each(Loop& loop, Take take) {
  for (;;) {
    tcp::socket s(loop.io);
    try {
      s = co_await loop.acceptor.async_accept(use_awaitable);
    } catch (const std::exception&) {
      co_return;
    }
    // Speech goes out in small messages the moment it exists, as a streaming server sends it;
    // with Nagle each would wait for the client's next acknowledgement.
    boost::system::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    if (loop.tls)
      take(std::make_shared<asio::ssl::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(s)),
                                                                  *loop.tls));
    else
      take(std::make_shared<beast::tcp_stream>(std::move(s)));
  }
}

template <class Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::chrono::milliseconds timeout, Pred pred) {
  return cv.wait_for(lock, timeout, pred);
}

}  // namespace

// ---- Translation server ----

struct PeerConnection::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> hello;
  std::deque<PeerMessage> inbox;
  size_t binaries = 0;
  // Runs an action on the peer's thread with the socket, while it exists.
  std::function<void(std::function<void()>)> post;
  std::function<void(bool binary, std::string data)> send;
  std::function<void()> close;
  std::function<void()> drop;

  void push(PeerMessage m) {
    {
      std::lock_guard lock(mutex);
      if (m.kind == PeerMessage::Kind::Binary) ++binaries;
      inbox.push_back(std::move(m));
    }
    cv.notify_all();
  }
};

namespace {

template <class Stream>
struct WsConn : std::enable_shared_from_this<WsConn<Stream>> {
  ws::stream<Stream> socket;
  std::shared_ptr<PeerConnection::Impl> data;
  struct Out {
    enum { Text, Binary, Close } kind;
    std::string bytes;
  };
  std::deque<Out> out;
  bool writing = false;

  template <class... Args>
  explicit WsConn(Args&&... args) : socket(std::forward<Args>(args)...) {}

  void enqueue(Out o) {
    out.push_back(std::move(o));
    if (writing) return;
    writing = true;
    asio::co_spawn(socket.get_executor(), writer(this->shared_from_this()), asio::detached);
  }

  static awaitable<void> writer(std::shared_ptr<WsConn> self) {
    try {
      while (!self->out.empty()) {
        Out o = std::move(self->out.front());
        self->out.pop_front();
        if (o.kind == Out::Close) {
          co_await self->socket.async_close(ws::close_code::normal, use_awaitable);
        } else {
          self->socket.text(o.kind == Out::Text);
          co_await self->socket.async_write(asio::buffer(o.bytes), use_awaitable);
        }
      }
    } catch (const std::exception&) {
      self->out.clear();
    }
    self->writing = false;
  }

  void drop_now() {
    boost::system::error_code ec;
    beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(socket).socket().close(ec);
  }
};

}  // namespace

struct TranslationServer::Impl {
  Loop loop;
  bool tls;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> hello_reply =
      std::string(R"({"dst":"en","src":"pt","type":"ready","voice":"v1"})");
  std::vector<std::shared_ptr<PeerConnection>> connections;

  bool keep_binary;

  explicit Impl(const Options& o)
      : loop(o.tls), tls(o.tls.has_value()), keep_binary(o.keep_binary) {}

  template <class Stream>
  awaitable<void> serve(std::shared_ptr<WsConn<Stream>> conn) {
    auto data = conn->data;
    try {
      if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        co_await conn->socket.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                           use_awaitable);
      }
      conn->socket.read_message_max(kMaxMessage);
      co_await conn->socket.async_accept(use_awaitable);
      beast::flat_buffer buffer;
      for (;;) {
        co_await conn->socket.async_read(buffer, use_awaitable);
        bool text = conn->socket.got_text();
        if (!text && !keep_binary) {
          buffer.consume(buffer.size());
          std::lock_guard lock(data->mutex);
          ++data->binaries;
          continue;
        }
        std::string bytes = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        bool first = false;
        if (text) {
          std::lock_guard lock(data->mutex);
          if (!data->hello) {
            data->hello = bytes;
            first = true;
          }
        }
        if (first) {
          data->cv.notify_all();
          std::optional<std::string> reply;
          {
            std::lock_guard lock(mutex);
            reply = hello_reply;
          }
          if (reply) conn->enqueue({WsConn<Stream>::Out::Text, *reply});
          continue;
        }
        data->push({text ? PeerMessage::Kind::Text : PeerMessage::Kind::Binary, std::move(bytes)});
      }
    } catch (const std::exception&) {
    }
    // The client's close code when it sent a close; none when the connection just ended.
    const uint16_t code = conn->socket.reason().code;
    data->push({PeerMessage::Kind::Closed, code != 0 ? std::to_string(code) : std::string()});
  }

  template <class Stream>
  void adopt(std::shared_ptr<WsConn<Stream>> conn) {
    auto data = std::make_shared<PeerConnection::Impl>();
    conn->data = data;
    std::weak_ptr<WsConn<Stream>> weak = conn;
    auto& io = loop.io;
    data->send = [weak, &io](bool binary, std::string bytes) {
      asio::post(io, [weak, binary, bytes = std::move(bytes)]() mutable {
        if (auto c = weak.lock())
          c->enqueue(
              {binary ? WsConn<Stream>::Out::Binary : WsConn<Stream>::Out::Text, std::move(bytes)});
      });
    };
    data->close = [weak, &io] {
      asio::post(io, [weak] {
        if (auto c = weak.lock()) c->enqueue({WsConn<Stream>::Out::Close, {}});
      });
    };
    data->drop = [weak, &io] {
      asio::post(io, [weak] {
        if (auto c = weak.lock()) c->drop_now();
      });
    };
    {
      std::lock_guard lock(mutex);
      connections.push_back(std::make_shared<PeerConnection>(data));
    }
    cv.notify_all();
    asio::co_spawn(loop.io, serve(conn), asio::detached);
  }

  awaitable<void> accept_loop() {
    return accept_each(loop, [this](auto stream) {
      using Stream = typename decltype(stream)::element_type;
      adopt(std::make_shared<WsConn<Stream>>(std::move(*stream)));
    });
  }
};

std::optional<std::string> PeerConnection::wait_hello(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->hello.has_value(); });
  return impl_->hello;
}

std::optional<PeerMessage> PeerConnection::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty(); }))
    return std::nullopt;
  PeerMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

std::optional<std::string> PeerConnection::next_text(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto m = next(std::max(left, std::chrono::milliseconds(0)));
    if (!m || m->kind == PeerMessage::Kind::Closed) return std::nullopt;
    if (m->kind == PeerMessage::Kind::Text) return m->data;
  }
}

size_t PeerConnection::binary_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->binaries;
}

void PeerConnection::send_text(std::string text) {
  impl_->send(false, std::move(text));
}
void PeerConnection::send_binary(std::string bytes) {
  impl_->send(true, std::move(bytes));
}
void PeerConnection::close() {
  impl_->close();
}
void PeerConnection::drop() {
  impl_->drop();
}

TranslationServer::TranslationServer(Options options) : impl_(std::make_unique<Impl>(options)) {
  asio::co_spawn(impl_->loop.io, impl_->accept_loop(), asio::detached);
  impl_->loop.start();
}

TranslationServer::~TranslationServer() = default;

uint16_t TranslationServer::port() const {
  return impl_->loop.port();
}

std::string TranslationServer::url() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) +
         "/translate";
}

void TranslationServer::set_hello_reply(std::optional<std::string> reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->hello_reply = std::move(reply);
}

size_t TranslationServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::shared_ptr<PeerConnection> TranslationServer::wait_connection(
    size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->connections.size() > index; }))
    return nullptr;
  return impl_->connections[index];
}

// ---- Ticket endpoint ----

struct TicketEndpoint::Impl {
  Loop loop;
  bool tls;
  std::mutex mutex;
  std::condition_variable cv;
  int status = 500;
  std::string body;
  std::optional<std::string> retry_after;
  bool silent = false;
  std::vector<TicketHttpRequest> requests;
  // Connections left unanswered stay open until the endpoint goes.
  std::vector<std::shared_ptr<void>> held;

  explicit Impl(const Options& o) : loop(o.tls), tls(o.tls.has_value()) {}

  template <class Stream>
  awaitable<void> serve(std::shared_ptr<Stream> stream) {
    try {
      if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        co_await stream->async_handshake(asio::ssl::stream_base::server, use_awaitable);
      }
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(1 << 20);
      co_await http::async_read(*stream, buffer, parser, use_awaitable);
      auto& req = parser.get();
      TicketHttpRequest seen{std::string(req.method_string()) + " " + std::string(req.target()),
                             std::string(req[http::field::authorization]), req.body()};
      int answer_status;
      std::string answer_body;
      std::optional<std::string> answer_retry;
      bool stay;
      {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(seen));
        answer_status = status;
        answer_body = body;
        answer_retry = retry_after;
        stay = silent;
        if (stay) held.push_back(stream);
      }
      cv.notify_all();
      if (stay) co_return;
      http::response<http::string_body> res{static_cast<http::status>(answer_status), 11};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      if (answer_retry) res.set(http::field::retry_after, *answer_retry);
      res.body() = std::move(answer_body);
      res.prepare_payload();
      co_await http::async_write(*stream, res, use_awaitable);
      if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        boost::system::error_code ec;
        beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      } else {
        boost::system::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_send, ec);
      }
    } catch (const std::exception&) {
    }
  }

  awaitable<void> accept_loop() {
    return accept_each(loop, [this](auto stream) {
      asio::co_spawn(loop.io, serve(std::move(stream)), asio::detached);
    });
  }
};

TicketEndpoint::TicketEndpoint(Options options) : impl_(std::make_unique<Impl>(options)) {
  asio::co_spawn(impl_->loop.io, impl_->accept_loop(), asio::detached);
  impl_->loop.start();
}

TicketEndpoint::~TicketEndpoint() = default;

uint16_t TicketEndpoint::port() const {
  return impl_->loop.port();
}

std::string TicketEndpoint::base_url() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void TicketEndpoint::answer(int status, std::string body, std::optional<std::string> retry_after) {
  std::lock_guard lock(impl_->mutex);
  impl_->status = status;
  impl_->body = std::move(body);
  impl_->retry_after = std::move(retry_after);
  impl_->silent = false;
}

void TicketEndpoint::stay_silent() {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = true;
}

size_t TicketEndpoint::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::optional<TicketHttpRequest> TicketEndpoint::wait_request(size_t index,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() > index; }))
    return std::nullopt;
  return impl_->requests[index];
}

// ---- Update server ----

struct UpdateServer::Impl {
  Loop loop;
  bool tls;
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<std::string> seen;

  explicit Impl(const Options& o) : loop(o.tls), tls(o.tls.has_value()) {}

  template <class Stream>
  awaitable<void> serve(std::shared_ptr<Stream> stream) {
    try {
      if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        co_await stream->async_handshake(asio::ssl::stream_base::server, use_awaitable);
      }
      beast::flat_buffer buffer;
      http::request_parser<http::empty_body> parser;
      co_await http::async_read(*stream, buffer, parser, use_awaitable);
      auto& req = parser.get();
      const std::string path(req.target());
      Route answer{.status = 404, .chunks = {}, .contentLength = true};
      {
        std::lock_guard lock(mutex);
        seen.push_back(std::string(req.method_string()) + " " + path + " " +
                       std::string(req[http::field::accept]));
        if (auto it = routes.find(path); it != routes.end()) answer = it->second;
      }
      size_t size = 0;
      for (const std::string& c : answer.chunks) size += c.size();
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
      if (answer.contentLength) head += "Content-Length: " + std::to_string(size) + "\r\n";
      head += "Connection: close\r\n\r\n";
      co_await asio::async_write(*stream, asio::buffer(head), use_awaitable);
      for (size_t i = 0; i < answer.chunks.size(); ++i) {
        const std::string& chunk = answer.chunks[i];
        // Apart in time and in records, so the client sees each piece on its own.
        asio::steady_timer pause(loop.io, std::chrono::milliseconds(30));
        co_await pause.async_wait(use_awaitable);
        if (i + 1 == answer.chunks.size() && answer.hold.valid())
          while (answer.hold.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            pause.expires_after(std::chrono::milliseconds(10));
            co_await pause.async_wait(use_awaitable);
          }
        co_await asio::async_write(*stream, asio::buffer(chunk), use_awaitable);
      }
      if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        boost::system::error_code ec;
        co_await stream->async_shutdown(asio::redirect_error(use_awaitable, ec));
      }
      boost::system::error_code ec;
      beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
    }
  }

  awaitable<void> accept_loop() {
    return accept_each(loop, [this](auto stream) {
      asio::co_spawn(loop.io, serve(std::move(stream)), asio::detached);
    });
  }
};

UpdateServer::UpdateServer(Options options) : impl_(std::make_unique<Impl>(options)) {
  asio::co_spawn(impl_->loop.io, impl_->accept_loop(), asio::detached);
  impl_->loop.start();
}

UpdateServer::~UpdateServer() = default;

void UpdateServer::route(std::string path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(route);
}

std::string UpdateServer::base_url() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(impl_->loop.port());
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace tolvera::test
