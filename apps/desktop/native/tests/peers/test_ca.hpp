#pragma once
// A certificate authority made at test time with the `openssl` tool, and server
// certificates it signs, so the peers can serve TLS that the product verifies for real.
//
//   const TestCa& ca = test_ca();              // one per test process, trusted through
//                                              // SSL_CERT_FILE (set by test_ca())
//   ServerCert c = ca.issue({"localhost", "127.0.0.1"});
//   TranslationServer server({.tls = c});
//
// Create the CA before starting threads (it runs the tool in a child process).

#include <filesystem>
#include <string>
#include <vector>

namespace tolvera::test {

struct ServerCert {
  std::filesystem::path cert;  // PEM chain: leaf
  std::filesystem::path key;   // PEM private key
};

class TestCa {
 public:
  explicit TestCa(std::filesystem::path dir);
  const std::filesystem::path& cert() const { return cert_; }
  // A leaf for the given names (IP addresses are recognised and put in as such).
  ServerCert issue(const std::vector<std::string>& names) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
};

// The process's test CA, made on first use in a temporary folder; sets SSL_CERT_FILE to it,
// which both the HTTPS and the WebSocket clients honour.
const TestCa& test_ca();

}  // namespace tolvera::test
