#pragma once
// The product's one HTTP client (libcurl). Calls block: run them on the runtime's blocking
// pool. TLS peers are always verified; proxies come from the usual environment variables.
//
// Thread contract: any thread; calls share nothing but libcurl's one-time global set-up.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  // The final response's headers, names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The first value of header `name` (lower case), if present.
std::optional<std::string> http_header(const HttpResponse& response, std::string_view name);

enum class HttpErrorKind { Client, Timeout, Network };

using HttpError = platform::Error<HttpErrorKind>;

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// A response taken as it arrives, for bodies too large to hold (a download to a file).
// `on_start` sees the status and the raw Content-Length value (none when the header is
// absent) before any of the body; `on_data` each piece as the transport delivers it. A
// handler that answers false ends the transfer: a Client error.
struct HttpStreamHandler {
  std::function<bool(long status, std::optional<std::string> content_length)> on_start;
  std::function<bool(std::string_view piece)> on_data;
};

// Answers the status once the whole body went through the handler. Stalls (under one byte
// a second for a minute) end it as a Timeout, besides the request's own timeout.
std::expected<long, HttpError> http_stream(const HttpRequest& request, HttpStreamHandler& handler);

// SSL_CERT_FILE and SSL_CERT_DIR of the process, which libcurl would otherwise ignore.
void http_trust_from_env(HttpRequest& request);

}  // namespace tolvera::net
