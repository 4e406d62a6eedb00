#pragma once
// The process environment and what the desktop says about the user, behind one interface:
// the product reads them through the Services bundle's Environment (tests through a
// FakeEnvironment), never from the process directly.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvera::platform {

// Thread contract: implementations may be used from any thread.
class Environment {
 public:
  virtual ~Environment() = default;
  // A variable counts as set only when it exists and is valid UTF-8.
  virtual std::optional<std::string> var(std::string_view name) const = 0;
  // The first of the user's interface languages as "pt-BR"; "en-US" when none is named.
  virtual std::string ui_language() const = 0;
  // Per-user folders of the application (not created); none when they cannot be determined.
  virtual std::optional<std::filesystem::path> config_dir() const = 0;
  virtual std::optional<std::filesystem::path> data_dir() const = 0;
  // Files that may be dropped and fetched again (downloads); none where there is no such
  // folder.
  virtual std::optional<std::filesystem::path> cache_dir() const { return std::nullopt; }

  // The trimmed value of a set variable; `fallback` when unset or blank.
  std::string var_or(std::string_view name, std::string_view fallback) const;
};

// The real one: the process's variables and locale, the system's folders (the backend says
// which). Reads at every call, so a change made after start-up is seen as the system would
// see it. Built once per process by the backends' bundle and by the start-up steps that run
// before the bundle exists (logging).
std::shared_ptr<Environment> process_environment();

// The trust-store locations OpenSSL takes from the process (SSL_CERT_FILE, SSL_CERT_DIR), for a
// client that does not read them by itself (libcurl). They stay process-wide on purpose: every
// other TLS connection of the process gets them from OpenSSL, and both kinds must trust alike.
struct TlsTrustPaths {
  std::optional<std::string> file;
  std::optional<std::string> dir;
};
TlsTrustPaths process_tls_trust_paths();

}  // namespace tolvera::platform
