#pragma once
// A release server for the updater's tests: a real HTTPS server on 127.0.0.1 that answers
// each path as scripted, a package body in separate pieces (one TLS record each, a pause
// between them), with or without Content-Length.
//
//   UpdateServer server({.tls = test_ca().issue({"localhost"})});
//   server.route("/manifest.json", {.chunks = {manifest_text}});
//   server.route("/package.tar.gz", {.chunks = {a, b, c}, .contentLength = false});
//   server.route("/slow.tar.gz", {.chunks = {a, b}, .hold = release.get_future().share()});
//   ... server.base_url() + "/manifest.json" ...

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/test_ca.hpp"

namespace tolvera::test {

class UpdateServer {
 public:
  struct Options {
    std::optional<ServerCert> tls;
  };
  struct Route {
    int status = 200;
    std::vector<std::string> chunks;
    bool contentLength = true;
    // When set, the last piece waits for it: a download the test holds midway.
    std::shared_future<void> hold = {};
  };
  explicit UpdateServer(Options options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Paths without a route answer 404.
  void route(std::string path, Route route);
  // "https://localhost:P", or "http://127.0.0.1:P" without TLS.
  std::string base_url() const;
  // "GET /path accept-value" for every request so far.
  std::vector<std::string> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvera::test
