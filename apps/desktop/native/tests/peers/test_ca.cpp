#include "peers/test_ca.hpp"

#include <cstdlib>
#include <stdexcept>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera::test {
namespace {

void openssl(const std::vector<std::string>& args) {
  ChildResult r = run_program("/usr/bin/openssl", args);
  if (!r.exited || r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

bool is_ip(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos ||
         name.find(':') != std::string::npos;
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  cert_ = dir_ / "ca.pem";
  key_ = dir_ / "ca.key";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj",
           "/CN=Tolvera Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
}

ServerCert TestCa::issue(const std::vector<std::string>& names) const {
  static int serial = 0;
  const std::string stem = "leaf" + std::to_string(++serial);
  ServerCert out{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ',';
    san += is_ip(n) ? "IP:" : "DNS:";
    san += n;
  }
  const auto ext = dir_ / (stem + ".ext");
  write_text(
      ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const auto csr = dir_ / (stem + ".csr");
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", out.key.string(), "-out", csr.string(), "-subj", "/CN=" + names.front()});
  openssl({"x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(),
           "-CAcreateserial", "-out", out.cert.string(), "-days", "2", "-extfile", ext.string()});
  return out;
}

const TestCa& test_ca() {
  static const TestCa* ca = [] {
    static TempDir dir;
    auto* made = new TestCa(dir.path() / "ca");
    ::setenv("SSL_CERT_FILE", made->cert().c_str(), 1);
    return made;
  }();
  return *ca;
}

}  // namespace tolvera::test
