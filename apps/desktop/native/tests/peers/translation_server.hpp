#pragma once
// A translation server for tests: a real WebSocket server on 127.0.0.1 (plain, or TLS with a
// certificate from test_ca()), run on its own thread and scripted by the test.
//
//   TranslationServer server;                       // or TranslationServer({.tls = cert})
//   server.set_hello_reply(R"({"type":"ready"})");  // default; std::nullopt: stay silent
//   ... connect the product to server.url() ...
//   auto conn = server.wait_connection(0);          // the first connection
//   conn->wait_hello();                              // its hello text
//   auto m = conn->next();                           // later messages, in order
//   conn->send_text(R"({"type":"audio_start","seq":1})");
//   conn->send_binary(pcm);  conn->close();  conn->drop();
//
// Every wait is bounded in real time (default 10 s) and gives none on time-out. Messages
// are capped at 16 MiB like the product's.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/test_ca.hpp"

namespace tolvera::test {

struct PeerMessage {
  enum class Kind { Text, Binary, Closed };
  Kind kind;
  // Closed: the close code the client sent ("1000"), empty when it sent none.
  std::string data;
};

class PeerConnection {
 public:
  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::optional<std::string> wait_hello(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next message after the hello; Closed once the client closed or the socket ended.
  std::optional<PeerMessage> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text message, skipping binary ones (counted in binary_count()).
  std::optional<std::string> next_text(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t binary_count() const;

  void send_text(std::string text);
  void send_binary(std::string bytes);
  // A WebSocket close handshake from the server.
  void close();
  // Drops the TCP connection without a close.
  void drop();

 private:
  std::shared_ptr<Impl> impl_;
};

class TranslationServer {
 public:
  struct Options {
    std::optional<ServerCert> tls;
    // False: binary messages are only counted (benchmarks stream millions of them).
    bool keep_binary = true;
  };
  TranslationServer() : TranslationServer(Options{}) {}
  explicit TranslationServer(Options options);
  ~TranslationServer();
  TranslationServer(const TranslationServer&) = delete;
  TranslationServer& operator=(const TranslationServer&) = delete;

  uint16_t port() const;
  // "ws://127.0.0.1:P/translate", or "wss://localhost:P/translate" with TLS.
  std::string url() const;

  // Sent automatically in answer to each later connection's first text message.
  void set_hello_reply(std::optional<std::string> reply);

  size_t connection_count() const;
  std::shared_ptr<PeerConnection> wait_connection(
      size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvera::test
