#include "engine/net/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "platform/env.hpp"

namespace tolvera::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  size_t limit = kHttpMaxBody;
  bool overflow = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// Headers of the last response only: an interim "100" or a redirect starts over.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || headers->size() >= 256) return n;
  std::string name(line.substr(0, colon));
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  headers->emplace_back(std::move(name), std::string(value));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void http_trust_from_env(HttpRequest& request) {
  platform::TlsTrustPaths trust = platform::process_tls_trust_paths();
  if (trust.file) request.ca_file = std::move(trust.file);
  if (trust.dir) request.ca_dir = std::move(trust.dir);
}

namespace {

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Everything of a request but where its body goes.
std::expected<void, HttpError> prepare(CURL* c, const HttpRequest& request, HeaderList& headers) {
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected(HttpError{HttpErrorKind::Client, "header list"});
    (void)headers.release();
    headers.reset(next);
  }
  // An empty Expect keeps curl from waiting for "100 Continue" before the body.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.ca_dir) curl_easy_setopt(c, CURLOPT_CAPATH, request.ca_dir->c_str());
  return {};
}

HttpErrorKind kind_of(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::Network;
}

struct StreamState {
  HttpStreamHandler* handler;
  CURL* curl;
  std::optional<std::string> content_length;
  bool started = false;
  bool refused = false;
};

bool start_stream(StreamState& s) {
  if (s.started) return true;
  s.started = true;
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (s.handler->on_start && !s.handler->on_start(status, s.content_length)) s.refused = true;
  return !s.refused;
}

size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<StreamState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts a new response's headers (an interim "100" among them).
  if (line.starts_with("HTTP/")) s->content_length.reset();
  constexpr std::string_view kName = "content-length:";
  if (line.size() >= kName.size()) {
    std::string lower(line.substr(0, kName.size()));
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == kName) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      s->content_length = std::string(value);
    }
  }
  return n;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<StreamState*>(user);
  const size_t n = size * count;
  if (!start_stream(*s)) return 0;
  if (s->handler->on_data && !s->handler->on_data(std::string_view(data, n))) {
    s->refused = true;
    return 0;
  }
  return n;
}

}  // namespace

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  global_init();
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpErrorKind::Client, "curl_easy_init failed"});
  CURL* c = curl.get();
  HeaderList headers;
  if (auto ready = prepare(c, request, headers); !ready) return std::unexpected(ready.error());

  Sink sink;
  sink.limit = request.max_body;
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  HttpResponse response;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = sink.overflow ? "answer too large" : curl_easy_strerror(rc);
    return std::unexpected(HttpError{kind_of(rc), std::move(text)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

std::optional<std::string> http_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [n, v] : response.headers)
    if (n == name) return v;
  return std::nullopt;
}

std::expected<long, HttpError> http_stream(const HttpRequest& request, HttpStreamHandler& handler) {
  global_init();
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{HttpErrorKind::Client, "curl_easy_init failed"});
  CURL* c = curl.get();
  HeaderList headers;
  if (auto ready = prepare(c, request, headers); !ready) return std::unexpected(ready.error());

  StreamState state{&handler, c, std::nullopt};
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !start_stream(state)) rc = CURLE_WRITE_ERROR;
  if (state.refused) return std::unexpected(HttpError{HttpErrorKind::Client, "refused"});
  if (rc != CURLE_OK) return std::unexpected(HttpError{kind_of(rc), curl_easy_strerror(rc)});
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace tolvera::net
