#pragma once
// The web application's session-ticket endpoint for tests: a real HTTP(S) server on
// 127.0.0.1 that records each request and answers as scripted.
//
//   TicketEndpoint web;                          // or TicketEndpoint({.tls = cert})
//   web.answer(200, R"({"ws_url":"ws://...","token":"t","session_id":"s"})");
//   web.stay_silent();                           // next answers never come
//   ... request with web.base_url() ...
//   auto r = web.wait_request(0);                // r->request_line, r->authorization, r->body

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "peers/test_ca.hpp"

namespace tolvera::test {

struct TicketHttpRequest {
  std::string request_line;  // "POST /api/translate/session"
  std::string authorization;
  std::string body;
};

class TicketEndpoint {
 public:
  struct Options {
    std::optional<ServerCert> tls;
  };
  TicketEndpoint() : TicketEndpoint(Options{}) {}
  explicit TicketEndpoint(Options options);
  ~TicketEndpoint();
  TicketEndpoint(const TicketEndpoint&) = delete;
  TicketEndpoint& operator=(const TicketEndpoint&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:P", or "https://localhost:P" with TLS.
  std::string base_url() const;

  // Every later request gets this answer (the default is 500 with an empty body).
  void answer(int status, std::string body, std::optional<std::string> retry_after = {});
  void stay_silent();

  size_t request_count() const;
  std::optional<TicketHttpRequest> wait_request(
      size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvera::test
