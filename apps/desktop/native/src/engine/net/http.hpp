#pragma once
// The product's one HTTP client (libcurl). Calls block: run them on the runtime's blocking
// pool. TLS peers are always verified; proxies come from the usual environment variables.
//
// Thread contract: any thread; calls share nothing but libcurl's one-time global set-up.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tolvera::net {

// Answers larger than this are refused as a network failure.
inline constexpr size_t kHttpMaxBody = 1 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Covers the whole exchange.
  std::chrono::milliseconds timeout{10'000};
  // Extra trust roots; http_trust_from_env fills them as OpenSSL's default paths would.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // Bodies past this size are refused while they stream in (a stated larger length before
  // any of it is read).
  size_t max_body = kHttpMaxBody;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

enum class HttpErrorKind { Client, Timeout, Network };

using HttpError = platform::Error<HttpErrorKind>;

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// SSL_CERT_FILE and SSL_CERT_DIR of the process, which libcurl would otherwise ignore.
void http_trust_from_env(HttpRequest& request);

}  // namespace tolvera::net
